"""End to end: quorLinkd-check, run in the daemon's namespace or one made
like it, says what the daemon then really does.

# not tested:
# - the settling time's own pauses: the check decides with the startup
#   wait's own step function, whose rows the unit tests drive; here only its
#   first answer is compared with the daemon.
# - what the daemon does with a status tool that hangs: the check reads it
#   with the daemon's own probe and its 10-second limit (tests/reliability
#   covers the probe); here only what the check says while it waits.
# - a worker whose libraries are missing (its loader is looked at): the
#   check starts nothing, and only the loader would know them.
# - a kernel before 5.1, which reads 128 bytes of a "#!" line and runs the
#   path it cut: the unit tests drive that rule.
# test_check_differential.py compares the check with the daemon on
# generated cases.
"""

import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import program_files
import sandbox_fixture
from sandbox_fixture import Sandbox, client_argv, settings_text

PASSWORD_INDEX = 9  # "-p" is entry 8 of the client command line
WORKER_PATH = "/opt/quorLink/bin/loadbalance"

# The first bytes of a MIPS (little-endian, 32-bit) program: the ELF
# identification, e_type 2 (a program) and e_machine 8 (MIPS). No CPU this
# test runs on is a MIPS one, and the kernel reads no further before it
# refuses it.
MIPSEL_ELF = b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x08\x00" + bytes(32)


def write_file(directory, name, content, mode=0o755):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)
    return path


def status_script(directory, link1, link2, name="status-tool"):
    """A status tool that prints the bytes given for each link (bytes or
    text, written out as printf octal escapes, so NUL and CR survive)."""
    def printf(data):
        data = data.encode() if isinstance(data, str) else data
        return "printf '" + "".join(f"\\{b:03o}" for b in data) + "'"
    return write_file(directory, name, f"#!/bin/sh\nif [ \"$3\" = 2 ]; then {printf(link2)}; else {printf(link1)}; fi\n")


def standin_script(directory, hash_bang=True):
    """A worker that is a script and stays one while it runs, ending on
    SIGTERM, with or without a "#!" line."""
    return write_file(directory, "loadbalance-script",
                      ("#!/bin/sh\n" if hash_bang else "") +
                      "trap 'exit 0' TERM\nwhile :; do sleep 0.2; done\n")


def sample_settings():
    with open(os.path.join(os.path.dirname(sandbox_fixture.paths["runner"]), "sample-settings")) as f:
        return f.read()


def masked(argv):
    """The worker's argv as the check shows it: the password as ***."""
    argv = list(argv)
    if len(argv) > PASSWORD_INDEX and argv[1] == "-r" and argv[PASSWORD_INDEX]:
        argv[PASSWORD_INDEX] = "***"
    return argv


class CheckTool(unittest.TestCase):

    def assert_no_password(self, run, password):
        self.assertNotIn(password, run.stdout + run.stderr, "the check shows the password")

    def test_command_line_is_the_one_the_worker_gets(self):
        rows = [
            ("the sandbox's sample settings", sample_settings(), ("ppp0", "ppp1"), "demo-secret"),
            ("texts that need quoting, one link, every option",
             settings_text(MODE=2, USERNAME="\"it's me\"", PASSWORD="\"p $w*\"", USE_1ST=1, SLAVES=3, NONVARNO=1),
             ("ppp0", None), "p $w*"),
            ("neither use flag: both waited for, none passed",
             settings_text(MODE=2, ISERVERIP="192.0.2.9", PASSWORD="s3cret"), ("ppp0", "ppp1"), "s3cret"),
            ("slave mode", settings_text(MODE=0, SLAVEID=7), ("ppp0", "ppp1"), None),
        ]
        for what, settings, links, password in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, links=links, start=False)
                run = sb.run_check()
                self.assertEqual(run.status, 0, run.stdout + run.stderr)
                # The stand-in worker would have reported its start here.
                self.assertNotIn("loadbalance[", run.stdout, "the check started a worker")
                if password:
                    self.assert_no_password(run, password)
                shown = shlex.split(run.line("command"))

                sb.start()
                start = sb.wait_worker_start()
                self.assertEqual(shown, masked(start.argv), f"{run.stdout}\n{sb.describe()}")
                sb.stop_and_check(start)

    def test_tells_the_five_troubleshooting_cases_apart(self):
        # The cases of the README's troubleshooting section, each with the
        # log it shows there and the check's lines for it.
        sample = sample_settings()
        grace = {"LOADBALANCE_TERM_GRACE_MS": "60000"}
        start_lines = ["starting quorLink", "Starting loadbalance"]
        found = start_lines + ["Waiting for interfaces", "Found ppp0", "Found ppp1"]

        def healthy(sb):
            sb.wait_worker_start()

        def renamed(sb):
            sb.wait_worker_start()
            sb.set_link(1, "ppp2")
            # The worker lingers after the watcher's SIGTERM, as a worker
            # running its cleanup does: the check sees it with the old name.
            sb.wait_log("sending SIGKILL to loadbalance")

        def worker_ended(sb):
            sb.wait_log("loadbalance terminated", occurrence=2, timeout=15)

        def waiting(sb):
            sb.wait_log("Waiting for interfaces")
            # Long enough for a few of the wait's one-second probes, none of
            # which logs anything.
            time.sleep(2.5)

        rows = [
            # what, settings, Sandbox options, what to wait for, the log then,
            # the check's status, lines the check must show
            ("a healthy client-mode start", sample, {}, healthy, found, 0,
             {"start": "now: every link in use has a name", "running": "the same command line"}),
            ("a rename and restart", sample, {"worker_env": grace}, renamed,
             found + ["change of ppp interface name was detected", "sending SIGKILL to loadbalance"], 0,
             {"link 1": "the daemon takes: ppp2", "running": "the daemon ends the worker within a second"}),
            ("a missing worker", settings_text(MODE=0, SLAVEID=3), {"worker": None}, worker_ended,
             (start_lines + ["loadbalance terminated"]) * 2, 2,
             {"worker": "/opt/quorLink/bin/loadbalance: missing", "running": "no worker"}),
            ("a missing status tool", sample, {"status": None}, waiting, start_lines + ["Waiting for interfaces"], 3,
             {"status tool": "/usr/bin/status: missing", "link 1": "the daemon takes: no name",
              "start": "wait: a link in use"}),
            ("settings not read", None, {}, healthy, start_lines, 1,
             {"settings": "/opt/quorLink/etc/settings: No such file or directory: not read",
              "mode": "slave (MOD_QUORLINK_MODE=0)", "command": "/opt/quorLink/bin/loadbalance slave 0"}),
        ]
        seen = {}
        for what, settings, options, wait, log, status, shows in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, links=("ppp0", "ppp1"), **options)
                wait(sb)
                run = sb.run_check()
                # Taken after the check, which took a while: a status tool
                # that is missing leaves the log at "Waiting for interfaces".
                self.assertEqual(sb.texts()[:len(log)] if what == "a missing worker" else sb.texts(), log,
                                 sb.describe())
                self.assertEqual(run.status, status, run.stdout + run.stderr)
                self.assert_no_password(run, "demo-secret")
                for prefix, text in shows.items():
                    self.assertTrue(any(line.startswith(text) or text in line for line in run.lines(prefix)),
                                    f"no {prefix!r} line with {text!r}:\n{run.stdout}\n{sb.describe()}")
                self.assertEqual(run.line("result").split(":")[0], str(status), run.stdout)
                running = run.line("running") or ""
                seen[what] = (status, "same" in running, "ends the worker" in running)
        self.assertEqual(len(set(seen.values())), len(rows), f"cases not told apart: {seen}")

    def test_a_stop_signal_ends_the_check_and_the_status_tool_it_asks(self):
        # A Ctrl-C while a slow status tool answers: the check ends at once
        # with 130, and the tool (in a process group of its own, which the
        # terminal's signal does not reach) is ended with it.
        sb = Sandbox(self, settings=sample_settings(), start=False)
        sb.set_status_delay(60)
        command = [sandbox_fixture.paths["runner"], "--status-state", sb.state_dir, "--worker", sb.worker_path,
                   "--settings", sb.settings_path, "--status", sb.status_path, "--"] + sandbox_fixture.check_command()
        check = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: check.poll() is None and check.kill())
        calls = os.path.join(sb.state_dir, "calls")

        def asked():
            try:
                with open(calls) as f:
                    return len(f.readlines())
            except FileNotFoundError:
                return 0
        deadline = time.monotonic() + 20
        while not asked():
            self.assertLess(time.monotonic(), deadline, "the check never asked the status tool")
            time.sleep(0.05)
        check.send_signal(signal.SIGINT)
        out, err = check.communicate(timeout=20)
        self.assertEqual(check.returncode, 130, out.decode() + err.decode())
        self.assertIn(b"result: 130: interrupted", out)
        # ns-run names anything it had to kill that was left in the namespace.
        self.assertNotIn(b"ns-run: killing", err, err.decode())
        self.assertEqual(asked(), 1, "the check asked again after the stop")

    def test_settings_lines_the_daemon_ignores_are_pointed_out(self):
        settings = ("\ufeffMOD_QUORLINK_MODE=2\n"
                    "MOD_QUORLINK_USE_1ST =1\n"
                    "# the server\n"
                    "MOD_QUORLINK_PASSWORD=\"pw-one\"\n"
                    "MOD_QUORLINK_PASSWORD=\"pw-two\"\n"
                    "MOD_QUORLINK_SLAVES=two\n")
        sb = Sandbox(self, settings=settings, start=False)
        run = sb.run_check()
        ignored = run.lines("settings")
        expected = [
            'line 1 ignored: key "\\xef\\xbb\\xbfMOD_QUORLINK_MODE": a byte-order mark',
            'line 2 ignored: key "MOD_QUORLINK_USE_1ST ": a blank before "="',
            'line 3 ignored: no "="',
            'line 5 ignored: key "MOD_QUORLINK_PASSWORD": the key is given again: the first line counts (line 4)',
        ]
        for text in expected:
            self.assertTrue(any(line.startswith(text) for line in ignored), f"no line {text!r}:\n{run.stdout}")
        self.assertIn("MOD_QUORLINK_MODE=0 (not set: the default)", run.lines("key"), run.stdout)
        self.assertIn('MOD_QUORLINK_SLAVES=0 (line 6, read from "two")', run.lines("key"), run.stdout)
        self.assertEqual(run.line("mode"), "slave (MOD_QUORLINK_MODE=0)", run.stdout)
        self.assertEqual(run.status, 1, run.stdout)
        for password in ("pw-one", "pw-two"):
            self.assert_no_password(run, password)

        # The daemon indeed runs as the check says: slave 0.
        sb.start()
        start = sb.wait_worker_start()
        self.assertEqual(start.argv, shlex.split(run.line("command")), sb.describe())
        sb.stop_and_check(start)

    def test_a_running_worker_is_judged_as_the_daemon_judges_it(self):
        # The daemon's watcher ignores case and a link that is down; only a
        # new name of a link in use ends the worker.
        rows = [
            # what, link 1 now, the check's running line, whether the daemon restarts it
            ("unchanged", "ppp0", "the same command line", False),
            ("another case", "PPP0", "it keeps running", False),
            ("down", None, "it keeps running", False),
            ("N/A", "N/A", "it keeps running", False),
            ("renamed", "ppp2", "the daemon ends the worker within a second", True),
        ]
        for what, now, says, restarted in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=sample_settings(), links=("ppp0", "ppp1"),
                             worker_env={"LOADBALANCE_TERM_GRACE_MS": "60000"})
                sb.wait_worker_start()
                sb.set_link(1, now)
                run = sb.run_check()
                self.assertEqual(run.lines("running"), [f"worker {sb.starts()[0].pid}: " + says]
                                 if says == "the same command line" else run.lines("running"), run.stdout)
                self.assertEqual(len(run.lines("running")), 1, run.stdout)
                self.assertIn(says, run.line("running"), run.stdout)
                # What the daemon does: a change is acted on at the watcher's
                # next pass; without one, a few more passes go by quietly.
                calls = len(sb.status_calls())
                if restarted:
                    sb.wait_log("change of ppp interface name was detected")
                else:
                    sb.wait_until(lambda: len(sb.status_calls()) >= calls + 6, 20, "three more watcher passes")
                    self.assertNotIn("change of ppp interface name was detected", sb.texts(), sb.describe())

    def test_a_worker_that_is_a_script_is_seen_running(self):
        for hash_bang in (True, False):
            with self.subTest(hash_bang=hash_bang):
                sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=4), worker=None, start=False)
                sb.worker_path = standin_script(sb.dir, hash_bang)
                sb.start()
                sb.wait_log("Starting loadbalance")
                pattern = "/bin/sh" if hash_bang else "sh"

                def script_runs():
                    for pid in sb.namespace_pids():
                        try:
                            with open(f"/proc/{pid}/cmdline", "rb") as f:
                                if f.read().split(b"\0")[0] == pattern.encode():
                                    return pid
                        except OSError:
                            pass
                    return None
                pid = sb.wait_until(script_runs, 10, "the script worker")
                run = sb.run_check()
                self.assertEqual(run.lines("running"), [f"worker {pid} (a script): the same command line"], run.stdout)
                self.assertTrue(run.line("worker").startswith("/opt/quorLink/bin/loadbalance: executable"), run.stdout)
                self.assertEqual(run.status, 0, run.stdout)

    def test_a_script_workers_own_copy_is_part_of_it(self):
        # A script worker whose shell forks a copy of itself (a pipeline's
        # subshell): the copy has the worker's command line, and is no
        # other worker, nor one left by an ended daemon.
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=4), worker=None, start=False)
        sb.worker_path = write_file(sb.dir, "loadbalance-script",
                                    "#!/bin/sh\ntrap 'exit 0' TERM\n(while :; do sleep 0.2; done) | cat\n")
        sb.start()
        sb.wait_log("Starting loadbalance")

        def script_shells():
            found = []
            for pid in sb.namespace_pids():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f.read().split(b"\0")[:2] == [b"/bin/sh", WORKER_PATH.encode()]:
                            found.append(pid)
                except OSError:
                    pass
            return sorted(found) if len(found) >= 2 else None
        shells = sb.wait_until(script_shells, 10, "the script worker and its copy")
        run = sb.run_check()
        running = run.lines("running")
        self.assertEqual(len(running), 1, run.stdout)
        self.assertRegex(running[0], r"^worker \d+ \(a script\): the same command line$", run.stdout)
        self.assertIn(int(running[0].split()[1]), shells, run.stdout)

    def test_two_workers_side_by_side_are_said_so(self):
        # A worker started by hand beside the daemon's: no daemon noted it,
        # none ends it, and the check says the two run side by side.
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=4))
        own = sb.wait_worker_start()
        by_hand = subprocess.Popen(["nsenter", "-t", str(sb.pid), "-m", "--", WORKER_PATH, "slave", "8"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=sb.env)
        self.addCleanup(lambda: by_hand.poll() is None and (by_hand.kill(), by_hand.wait()))

        def by_hand_pid():
            for pid in sb.namespace_pids():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f.read() == WORKER_PATH.encode() + b"\0slave\08\0":
                            return pid
                except OSError:
                    pass
            return None
        other = sb.wait_until(by_hand_pid, 10, "the worker started by hand")
        run = sb.run_check()
        self.assertEqual(run.lines("running"),
                         [f"worker {own.pid}: the same command line",
                          f"worker {other}: no quorLinkd noted it (started by hand, or by another program): no "
                          f"quorLinkd ends it, and it runs side by side with worker {own.pid}"], run.stdout)
        by_hand.kill()
        by_hand.wait()
        sb.stop_and_check(own)

    def check_another_user_can_run(self):
        """The check's command, from a copy that another user can reach: the
        build tree may sit where that user cannot go (a clone under a
        directory only root may enter)."""
        reachable = tempfile.mkdtemp(prefix="quorlink-check-")
        self.addCleanup(shutil.rmtree, reachable)
        os.chmod(reachable, 0o755)
        check = os.path.join(reachable, "quorLinkd-check")
        shutil.copy(sandbox_fixture.paths["check"], check)
        os.chmod(check, 0o755)
        return sandbox_fixture.check_command(check)

    def test_a_user_is_told_the_note_is_not_for_them(self):
        # The note is root's alone: run by another user, the check cannot
        # say whether a daemon runs, and says so rather than "none".
        if not shutil.which("setpriv"):
            self.skipTest("needs setpriv (util-linux)")
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=4))
        start = sb.wait_worker_start()
        done = subprocess.run(["nsenter", "-t", str(sb.pid), "-m", "--", "setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", "--"] + self.check_another_user_can_run(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=sb.env)
        run = sandbox_fixture.CheckRun(done.returncode, done.stdout.decode(errors="replace"), "")
        self.assertEqual(run.lines("daemon"), ["not known: /var/run/quorLinkd.worker is not readable by this user"],
                         run.stdout)
        self.assertEqual(run.lines("running"), ["not known: /var/run/quorLinkd.worker is not readable by this user"],
                         run.stdout)
        sb.stop_and_check(start)

    def test_status_output_is_shown_as_the_daemon_reads_it(self):
        # A NUL ends a record for the daemon as a LF does: what follows it is
        # shown where it stands, and is the answer the daemon takes.
        sb = Sandbox(self, settings=settings_text(MODE=2, USE_1ST=1), start=False, status=None)
        sb.status_path = status_script(sb.dir, b"Status: up\0Interface : ppp7\n", b"Interface : N/A\r\n")
        run = sb.run_check()
        self.assertEqual(run.lines("link 1")[1:], ['| "Status: up\\x00Interface : ppp7"', "the daemon takes: ppp7"],
                         run.stdout)
        self.assertIn('| "Interface : N/A\\x0d"', run.lines("link 2"), run.stdout)
        self.assertEqual(run.status, 0, run.stdout)
        sb.start()
        self.assertEqual(sb.wait_worker_start().argv, client_argv(links=["ppp7"]), sb.describe())

    def test_settings_lines_near_a_key_are_named_and_fragments_are_not(self):
        rows = [
            # what, settings, lines the check must show, texts it must not, status, the daemon's command line
            ("a mistyped key", "MOD_QUORLNK_MODE=2\nMOD_QUORLINK_USE_1ST=1\n",
             ['settings: line 1 ignored: key "MOD_QUORLNK_MODE": not a key the daemon reads, one letter away from '
              'one it reads (meant: MOD_QUORLINK_MODE)'], [], 1, ["/opt/quorLink/bin/loadbalance", "slave", "0"]),
            ("a key in another case, a letter swapped", "mod_quorlink_mode=0\nmod_quorlink_salveid=3\n",
             ['settings: line 2 ignored: key "mod_quorlink_salveid": not a key the daemon reads, one letter away '
              'from one it reads (meant: MOD_QUORLINK_SLAVEID)'], [], 1,
             ["/opt/quorLink/bin/loadbalance", "slave", "0"]),
            ("a quoted password that runs onto the next line",
             'MOD_QUORLINK_SLAVEID=5\nMOD_QUORLINK_PASSWORD="pa\nss-S3CR3T=x"\nsecret-word\n',
             ["settings: line 3 ignored: not a key the daemon reads",
              'settings: line 4 ignored: no "=" (there are no comments or sections; such lines are skipped)',
              "warning: line 2: the value of MOD_QUORLINK_PASSWORD opens a double quote that the line does not "
              "close: the daemon reads it as empty (a value cannot run onto the next line)"],
             ["S3CR3T", "ss-", "secret-word"], 0, ["/opt/quorLink/bin/loadbalance", "slave", "5"]),
            ("a commented-out key is named, and no failure", "#MOD_QUORLINK_SLAVEID=9\nMOD_QUORLINK_SLAVEID=2\n",
             ['settings: line 1 ignored: key "#MOD_QUORLINK_SLAVEID": a key with "#" or ";" before it: the file has '
              'no comments, but no key matches this line, so it is skipped, as if it were commented out (meant: '
              'MOD_QUORLINK_SLAVEID)'],
             [], 0, ["/opt/quorLink/bin/loadbalance", "slave", "2"]),
        ]
        for what, settings, shows, hides, status, argv in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, start=False)
                run = sb.run_check()
                for line in shows:
                    self.assertIn(line, run.stdout.splitlines(), run.stdout)
                for text in hides:
                    self.assertNotIn(text, run.stdout + run.stderr)
                self.assertEqual(run.status, status, run.stdout)
                self.assertEqual(shlex.split(run.line("command")), argv, run.stdout)
                sb.start()
                self.assertEqual(sb.wait_worker_start().argv, argv, sb.describe())

    def test_a_worker_that_cannot_run_here_is_named(self):
        standin = sandbox_fixture.paths["worker"]
        body = f'exec {standin} "$0" "$@"\n'
        missing_loader = program_files.with_missing_loader(program_files.program_candidates(standin))
        with open(standin, "rb") as f:
            cut = f.read(100)

        def interpreter(name, content):
            """A script whose "#!" names a file of the test's making."""
            def make(directory):
                os.makedirs(os.path.join(directory, "interpreters"), exist_ok=True)
                path = write_file(os.path.join(directory, "interpreters"), name, content)
                return f"#!{path}\n"
            return make
        rows = [
            # what, the worker file, mode, the check's worker line, status, whether the daemon's worker runs
            ("built for another CPU", MIPSEL_ELF, 0o755,
             "/opt/quorLink/bin/loadbalance: built for another CPU: MIPS, 32-bit, little-endian (mipsel), "
             "this router is ", 2, False),
            ("a script whose interpreter is missing", "#!/nonexistent/sh\nexit 0\n", 0o755,
             '/opt/quorLink/bin/loadbalance: a script whose interpreter is missing or cannot be run: '
             '"/nonexistent/sh"', 2, False),
            ("not executable", "#!/bin/sh\nexit 0\n", 0o644, "/opt/quorLink/bin/loadbalance: not executable", 2,
             False),
            ("a script that runs the stand-in", f'#!/bin/sh\nexec {sandbox_fixture.paths["worker"]} "$0" "$@"\n',
             0o755, "/opt/quorLink/bin/loadbalance: executable (a script, run by /bin/sh)", 0, True),
            ("a script without #!", f'exec {sandbox_fixture.paths["worker"]} "$0" "$@"\n', 0o755,
             '/opt/quorLink/bin/loadbalance: executable (no "#!" line: the daemon runs it with /bin/sh)', 0, True),
            # The kernel refuses a "#!" interpreter that is a directory
            # (EACCES): no /bin/sh runs the script instead.
            ("a script whose #! names a directory", "#!/usr/bin\n" + body, 0o755,
             '/opt/quorLink/bin/loadbalance: a script whose interpreter is missing or cannot be run: "/usr/bin" is a '
             'directory', 2, False),
            # An interpreter for another CPU: the kernel refuses the script
            # (ENOEXEC) and the daemon's /bin/sh runs it; a script written
            # for a shell then runs, one for another language does not.
            ("a script for another CPU's python", lambda d: interpreter("python3", MIPSEL_ELF)(d) + "import os\n",
             0o755, "/opt/quorLink/bin/loadbalance: a script the kernel refuses: its \"#!\" line names ", 2, False),
            ("a script for another CPU's shell", lambda d: interpreter("sh", program_files.MIPS_BIG_ENDIAN)(d) + body,
             0o755, "/opt/quorLink/bin/loadbalance: executable (its \"#!\" line names ", 0, True),
            # Longer than the kernel reads: refused, and /bin/sh runs it.
            ("a #! line longer than the kernel reads", program_files.long_hash_bang() + "\n" + body, 0o755,
             '/opt/quorLink/bin/loadbalance: executable (its "#!" line is longer than the kernel reads (300 bytes', 0,
             True),
            ("a program cut off at 100 bytes", cut, 0o755,
             "/opt/quorLink/bin/loadbalance: cannot be run: cut short: its program headers end at byte ", 2, False),
            ("an empty file", b"", 0o755,
             "/opt/quorLink/bin/loadbalance: ends at once: an empty file; the daemon runs it with /bin/sh, which ends "
             "at once", 2, False),
            ("a big-endian MIPS program", program_files.MIPS_BIG_ENDIAN, 0o755,
             "/opt/quorLink/bin/loadbalance: built for another CPU: MIPS, 32-bit, big-endian (mips), this router is ",
             2, False),
        ]
        if missing_loader is not None:
            rows.append(("a program whose loader is missing", missing_loader, 0o755,
                         '/opt/quorLink/bin/loadbalance: a program whose loader (its program interpreter) is missing or '
                         'cannot be run: "/lib/ld-gone.so.1" is missing', 2, False))
        for what, content, mode, says, status, runs in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=1), worker=None, start=False)
                if callable(content):
                    content = content(sb.dir)
                sb.worker_path = write_file(sb.dir, "worker", content, mode)
                run = sb.run_check()
                self.assertTrue(run.line("worker").startswith(says), run.stdout)
                self.assertEqual(run.status, status, run.stdout)
                # A start that comes now is said to fail when the worker cannot run.
                self.assertEqual(run.line("start").startswith("now"), runs, run.stdout)
                sb.start()
                if runs:
                    # A script that execs the stand-in passes it the worker
                    # path as its first argument.
                    argv = sb.wait_worker_start().argv
                    self.assertEqual(argv[-3:], ["/opt/quorLink/bin/loadbalance", "slave", "1"], sb.describe())
                else:
                    sb.wait_log("loadbalance terminated", occurrence=2, timeout=15)
                    self.assertEqual(sb.starts(), [], sb.describe())

    def test_a_status_tool_that_cannot_run_is_named_and_what_it_prints_is_escaped(self):
        rows = [
            # what, the tool, the check's status tool line
            ("its #! names a directory", '#!/usr/bin\necho "Interface : ppp0"\n',
             '/usr/bin/status: a script whose interpreter is missing or cannot be run: "/usr/bin" is a directory'),
            # The daemon's /bin/sh runs it, and complains with its raw bytes.
            ("built for another CPU", MIPSEL_ELF, "/usr/bin/status: built for another CPU: MIPS, 32-bit, little-endian"),
        ]
        for what, tool, says in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings_text(MODE=2, USE_1ST=1), start=False, status=None)
                sb.status_path = write_file(sb.dir, "status-tool", tool)
                done = subprocess.run(sb._runner_command() + ["--"] + sandbox_fixture.check_command(),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                out = done.stdout.decode(errors="replace")
                self.assertIn(f"status tool: {says}", out)
                self.assertEqual(done.returncode, 3, out)
                shown = done.stdout + done.stderr
                self.assertEqual([b for b in shown if b != 10 and not 32 <= b < 127], [],
                                 f"raw bytes reach the terminal: {shown!r}")
                if what == "built for another CPU":
                    self.assertTrue(any(line.startswith('link 1: error output | "') and "\\x7fELF" in line
                                        for line in out.splitlines()), out)
                sb.start()
                sb.wait_log("Waiting for interfaces")
                time.sleep(2.5)  # a few of the wait's one-second probes
                self.assertFalse(any(t.startswith("Found") for t in sb.texts()), sb.describe())
                self.assertEqual(sb.starts(), [], sb.describe())

    def test_a_32_bit_userland_on_a_64_bit_kernel_runs_a_64_bit_worker(self):
        # The kernel, not /bin/sh, says what runs: here /bin/sh is a 32-bit
        # x86 program on a 64-bit kernel, which runs the 64-bit stand-in.
        if os.uname().machine != "x86_64":
            self.skipTest("needs an x86-64 kernel")
        bin_dir = tempfile.mkdtemp(prefix="quorlink-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        os.chmod(bin_dir, 0o755)
        shell = write_file(bin_dir, "sh", program_files.i386_program())
        try:
            if subprocess.run([shell], timeout=10).returncode != 0:
                raise OSError("it ended with another status")
        except OSError as error:
            self.skipTest(f"this kernel does not run 32-bit x86 programs: {error}")
        emulator = sandbox_fixture.emulator
        if emulator and os.path.dirname(emulator) in ("/usr/bin", "/bin"):
            # Covered with the rest of /usr/bin: the emulator comes along.
            shutil.copy(emulator, os.path.join(bin_dir, os.path.basename(emulator)))
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=2), start=False, bin_dir=bin_dir)
        done = subprocess.run(sb._runner_command() + ["--bin-dir", bin_dir, "--"] + sandbox_fixture.check_command(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        out = done.stdout.decode(errors="replace")
        self.assertIn(f"worker: {WORKER_PATH}: executable", out)
        self.assertEqual(done.returncode, 0, out)
        sb.start()
        self.assertEqual(sb.wait_worker_start().argv, [WORKER_PATH, "slave", "2"], sb.describe())

    def test_a_slow_status_tool_is_said_to_be_waited_for(self):
        # Link 1's tool hangs: the check says at once that it waits, and
        # that the tool was ended at the limit; link 2 answers.
        sb = Sandbox(self, settings=settings_text(MODE=2, USE_1ST=1, USE_2ND=1), start=False, status=None)
        sb.status_path = write_file(sb.dir, "status-tool",
                                    '#!/bin/sh\n[ "$3" = 2 ] && { echo "Interface : ppp1"; exit 0; }\n'
                                    'echo "Status : connecting"\nexec sleep 60\n')
        run = sb.run_check()
        lines = run.lines("link 1")
        self.assertIn("still waiting for the status tool's answer; the daemon gives it 10 s, then ends it", lines,
                      run.stdout)
        self.assertTrue(any(line.startswith("the status tool was still running at the 10 s limit and was ended")
                            for line in lines), run.stdout)
        self.assertIn("the daemon takes: no name", lines, run.stdout)
        self.assertIn("the daemon takes: ppp1", run.lines("link 2"), run.stdout)
        self.assertEqual(run.status, 5, run.stdout)

    def test_settings_this_user_may_not_read_are_not_guessed_at(self):
        sb = Sandbox(self, settings=sample_settings(), start=False)
        os.chmod(sb.settings_path, 0o600)
        done = subprocess.run(sb._runner_command() + ["--", "setpriv", "--reuid=65534", "--regid=65534",
                                                      "--clear-groups"] + self.check_another_user_can_run(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        out = done.stdout.decode(errors="replace")
        self.assertIn("settings: /opt/quorLink/etc/settings: Permission denied for this user (uid 65534); the daemon "
                      "runs as root and reads it: run the check as root", out)
        self.assertIn("mode: not known: the settings are not readable by this user", out)
        self.assertNotIn("mode: slave", out)
        self.assertEqual(done.returncode, 6, out)

    def test_a_settings_path_that_is_no_regular_file_never_holds_the_check(self):
        rows = [
            # what, how the path is made, the check's settings line
            ("a FIFO", lambda path: os.mkfifo(path), "a FIFO (named pipe), not a regular file: the daemon does not "
             "read it, as if there were none"),
            ("a device that never ends", lambda path: os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 5)),
             "a character device, not a regular file"),
        ]
        for what, make, says in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=None, start=False)
                sb.settings_path = os.path.join(sb.dir, "settings")
                make(sb.settings_path)
                run = sb.run_check(timeout=20)
                self.assertTrue(run.lines("settings")[0].startswith("/opt/quorLink/etc/settings: " + says),
                                run.stdout)
                self.assertEqual(run.line("mode"), "slave (MOD_QUORLINK_MODE=0)", run.stdout)
                self.assertEqual(run.status, 1, run.stdout)

    def test_a_settings_file_far_too_large_is_named(self):
        big = "MOD_QUORLINK_SLAVEID=3\n" + "some other program's line\n" * 100000
        sb = Sandbox(self, settings=big, start=False)
        run = sb.run_check()
        self.assertIn(f"/opt/quorLink/etc/settings: {len(big)} bytes, far more than a settings file holds",
                      run.stdout, run.stdout[:2000])
        self.assertLess(len(run.stdout.splitlines()), 100, "every line listed")
        self.assertIn("settings: 99960 more lines ignored, not listed", run.stdout.splitlines())
        self.assertEqual(run.status, 1, run.stdout[:2000])

    def test_warnings_for_a_password_others_may_read_or_a_cr_empties(self):
        rows = [
            # what, settings, file mode, the warnings
            ("mode 600, a plain password", 'MOD_QUORLINK_PASSWORD="pwZq9"\n', 0o600, []),
            ("readable by others", 'MOD_QUORLINK_PASSWORD="pwZq9"\n', 0o644,
             ["/opt/quorLink/etc/settings: readable by other users (mode 0644), and it holds the password: "
              "chmod 600 /opt/quorLink/etc/settings"]),
            ("a CR inside the password", 'MOD_QUORLINK_PASSWORD="pw\rZq9"\r\n', 0o600,
             ["line 1: a CR inside the line: the daemon reads MOD_QUORLINK_PASSWORD only up to it (a quoted "
              "password is then empty)"]),
        ]
        for what, settings, mode, warnings in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, start=False)
                os.chmod(sb.settings_path, mode)
                run = sb.run_check()
                self.assertEqual(run.lines("warning"), warnings, run.stdout)
                self.assertEqual(run.status, 0, run.stdout)
                self.assertNotIn("Zq9", run.stdout)

    def test_a_leftover_worker_and_a_second_daemon_are_named(self):
        # The namespace's first process plays what a dead daemon leaves: a
        # worker of its own, whose parent has gone. The daemons are started
        # into that namespace afterwards, as an init would start them.
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=4), start=False)
        report = os.path.join(sb.dir, "reports")
        sb.env["LOADBALANCE_REPORT_FILE"] = report
        sb.start(command=["/bin/sh", "-c", f"({WORKER_PATH} slave 9 &); exec sleep 600"])

        def reported(pattern):
            def look():
                try:
                    with open(report) as f:
                        return [m for m in (re.match(pattern, line) for line in f) if m]
                except FileNotFoundError:
                    return []
            return look
        leftover = int(sb.wait_until(reported(r'loadbalance\[(\d+)\]: argv .*"slave" "9"'), 10,
                                     "the leftover worker")[0].group(1))
        # Unnoted it is one started by hand: no daemon can know it.
        run = sb.run_check()
        self.assertEqual(run.lines("running"), [f"worker {leftover}: no quorLinkd noted it (started by hand, or by "
                                                "another program): no quorLinkd ends it, and a quorLinkd started "
                                                "now starts its own beside it"], run.stdout)
        sb.note_worker(leftover)
        run = sb.run_check()
        self.assertEqual(run.lines("daemon"), ["no quorLinkd runs here"], run.stdout)
        self.assertEqual(len(run.lines("running")), 1, run.stdout)
        self.assertRegex(run.line("running"), rf"^worker {leftover}: no quorLinkd runs here \(it was noted in "
                         r"/var/run/quorLinkd.worker by an ended quorLinkd\): a quorLinkd started now ends it first",
                         run.stdout)

        def start_daemon():
            daemon = subprocess.Popen(["nsenter", "-t", str(sb.pid), "-m", "--"] + sandbox_fixture.daemon_command(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=sb.env)
            self.addCleanup(lambda: daemon.poll() is None and (daemon.kill(), daemon.wait()))
            return daemon
        first = start_daemon()
        # As the check said: the leftover is ended first, then the daemon's own starts.
        sb.wait_until(reported(rf"loadbalance\[{leftover}\]: signal 15 from {first.pid}"), 10, "the leftover's SIGTERM")
        own = int(sb.wait_until(reported(r'loadbalance\[(\d+)\]: argv .*"slave" "4"'), 10,
                                "the daemon's worker")[0].group(1))
        run = sb.run_check()
        self.assertEqual(run.lines("daemon"), [f"quorLinkd {first.pid} runs here; another one started now would wait "
                                               "for it to end, starting nothing"], run.stdout)
        self.assertEqual(run.lines("running"), [f"worker {own}: the same command line"], run.stdout)

        second = start_daemon()
        sb.wait_log(f"another quorLinkd ({first.pid}) runs here: waiting for it to end")
        self.assertEqual(len(sb.wait_until(reported(r"loadbalance\[(\d+)\]: argv"), 1, "the starts")), 2)
        self.assertIsNone(second.poll())


if __name__ == "__main__":
    unittest.main()
