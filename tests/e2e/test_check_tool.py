"""End to end: quorLinkd-check, run in the daemon's namespace or one made
like it, says what the daemon then really does.

# not tested:
# - the settling time's own pauses: the check decides with the startup
#   wait's own step function, whose rows the unit tests drive; here only its
#   first answer is compared with the daemon.
# - a status tool that hangs: the check reads it with the daemon's own probe
#   and its 10-second limit (tests/reliability covers the probe).
# - a worker file that exists but cannot be exec'd for another reason (a
#   foreign CPU, a missing interpreter): the check looks at the file only,
#   as it starts nothing.
"""

import os
import shlex
import signal
import subprocess
import time
import unittest

import sandbox_fixture
from sandbox_fixture import Sandbox, settings_text

PASSWORD_INDEX = 9  # "-p" is entry 8 of the client command line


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
             {"link 1": "the daemon takes: ppp2", "running": "another command line"}),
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
                seen[what] = (status, "same" in running, "another" in running)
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


if __name__ == "__main__":
    unittest.main()
