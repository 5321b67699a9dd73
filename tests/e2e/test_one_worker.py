"""End to end: never two workers on a router, whatever killed or started a
daemon, whatever the worker has exec'd or written into its argv, and whatever
an unprivileged user does; and a lack of descriptors changes nothing the
daemon does. Each sandbox has a /run of its own, so the note of its worker
is its own.

The daemons here run under init_like.py, which plays an init: it respawns a
killed daemon at once without ending what it left (as BusyBox init and procd
do), or starts two daemons at the same moment, and adopts and reaps what they
leave. A sampler counts the workers of the namespace every 10 ms.

# not tested:
# - a leftover worker on a kernel without pidfds: the daemon then signals it
#   by pid after a fresh look at its identity; the exploration over the fake
#   (pidfds off) covers the path.
# - a daemon that sees another /run is never seen: every test here runs with
#   its own, beside the other tests' daemons in the same pid namespace, and
#   none of them waits for another.
# - a /proc of another pid namespace, and no /proc at all: the exploration
#   over the fake covers them (nothing is signalled by number there).
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import sandbox_fixture
from sandbox_fixture import WORKER, Sandbox, daemon_command, settings_text
from watch_support import LINK1_CLIENT, preload_env

INIT_LIKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "init_like.py")
SLAVE = settings_text(MODE=0, SLAVEID=4)


def workers_in(sb):
    """The pids of the namespace's running workers (a zombie has no command
    line, and has ended). A copy a worker forked of itself is part of that
    worker, not another one: the leak checker of a sanitizer build does that
    as the worker exits."""
    found = {}
    for pid in sb.namespace_pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if WORKER.encode() in words[:3] and pid != sb.pid:
            found[pid] = parent
    return [pid for pid, parent in found.items() if parent not in found]


class Sampler:
    """Counts the namespace's workers every 10 ms until stopped; the most
    seen at once, and when."""

    def __init__(self, sb, count=None):
        self.sb = sb
        self.count = count or workers_in
        self.most = 0
        self.seen = []
        self.samples = 0
        self._stop = threading.Event()
        self._sample()  # the first at once, before the test goes on
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sample(self):
        now = self.sb.since(time.monotonic())
        pids = self.count(self.sb)
        self.samples += 1
        if len(pids) > self.most:
            self.most = len(pids)
            self.seen.append((round(now, 3), pids))

    def _run(self):
        while not self._stop.wait(0.01):
            self._sample()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._sample()
        return self.most


def init_lines(sb):
    """init_like's lines: ("started", pid) and ("exit", pid, status)."""
    lines = []
    with sb._changed:
        texts = [text for _t, text in sb.stdout if text.startswith("init_like: ")]
    for text in texts:
        words = text.split()
        if words[1] == "started":
            lines.append(("started", int(words[2])))
        else:
            lines.append(("exit", int(words[1]), int(words[3])))
    return lines


def started_daemons(sb, count, timeout=20):
    return sb.wait_until(lambda: [l[1] for l in init_lines(sb) if l[0] == "started"][:count]
                         if len([l for l in init_lines(sb) if l[0] == "started"]) >= count else None,
                         timeout, f"{count} daemons started")


def exit_of(sb, pid, timeout=20):
    return sb.wait_until(lambda: next(([l[2]] for l in init_lines(sb) if l[0] == "exit" and l[1] == pid), None),
                         timeout, f"the exit of daemon {pid}")[0]


def texts_of(sb, pid):
    with sb._changed:
        sb._take_queued_log()
        return [line.text for line in sb.log if line.pid == pid]


def worker_kinds():
    """The kinds of worker a router has, each as (name, what to put at the
    worker path, extra environment): the program itself; a "#!/bin/busybox
    sh" script (the usual first line on a BusyBox router) that execs it; a
    wrapper that execs it through nice; and one that rewrites its argv. Once
    started, none of them has the worker's path in its command line."""
    return [("binary", None, {}),
            ("busybox_script", '#!/bin/busybox sh\nexec {standin} "$@"\n', {}),
            ("exec_wrapper", '#!/bin/sh\nexec nice -n 5 {standin} "$@"\n', {}),
            ("argv_rewritten", None, {"LOADBALANCE_REWRITE_ARGV": "1"})]


def standin_workers_in(sb):
    """The pids of the namespace's running stand-in workers, whatever their
    command line: by the program they run. A copy a worker forked of itself
    is part of that worker, not another one."""
    standin = os.stat(sandbox_fixture.paths["worker"])
    found = {}
    for pid in sb.namespace_pids():
        try:
            # The file itself, whatever path it was started by (a bind
            # mount at the worker path, or the stand-in's own).
            exe = os.stat(f"/proc/{pid}/exe")
            if (exe.st_dev, exe.st_ino) != (standin.st_dev, standin.st_ino):
                continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, ValueError, IndexError):
            continue
        if fields[0] != "Z":
            found[pid] = int(fields[1])
    return [pid for pid, parent in found.items() if parent not in found]


class Sandboxed(unittest.TestCase):
    def under_init(self, mode, settings=SLAVE, kind="binary", **worker):
        worker_file = sandbox_fixture.STANDIN
        env = dict(worker.pop("worker_env", {}))
        for name, script, extra in worker_kinds():
            if name != kind:
                continue
            env.update(extra)
            if script:
                if "busybox" in script and not os.path.exists("/bin/busybox"):
                    self.skipTest("no /bin/busybox (Debian package busybox)")
                if sandbox_fixture.emulator:
                    self.skipTest("a script worker would run the emulated stand-in without the emulator")
                directory = tempfile.mkdtemp(prefix="quorlink-worker-")
                self.addCleanup(shutil.rmtree, directory, True)
                worker_file = os.path.join(directory, "loadbalance")
                with open(worker_file, "w") as f:
                    f.write(script.format(standin=os.path.realpath(sandbox_fixture.paths["worker"])))
                os.chmod(worker_file, 0o755)
        sb = Sandbox(self, settings=settings, start=False, worker=worker_file, worker_env=env, **worker)
        sb.start([sys.executable, INIT_LIKE, mode] + daemon_command())
        return sb


def for_each_kind(cls, name, body):
    """Adds test method name_KIND to cls for each kind of worker."""
    for kind, _script, _env in worker_kinds():
        def test(self, kind=kind):
            body(self, kind)
        test.__name__ = f"{name}_{kind}"
        test.__doc__ = body.__doc__
        setattr(cls, test.__name__, test)


def leftover_lines(sb, daemon, pid):
    """The daemon's lines about the leftover pid."""
    return [t for t in texts_of(sb, daemon) if f"loadbalance({pid}) left by an ended quorLinkd" in t]


class LeftoverWorker(Sandboxed):
    def killed_daemons_worker_ends_first(self, kind):
        # The worker takes 5 s to end after its first SIGTERM; its daemon is
        # SIGKILLed and started again at once. The new daemon finishes the
        # stop the old one could not: SIGTERM at once and each second (the
        # first said in the log), and starts its own worker only once that
        # one is gone. The daemon knows its worker by the note, whatever it
        # has exec'd or written into its argv since.
        sb = self.under_init("respawn", kind=kind, worker_env={"LOADBALANCE_TERM_GRACE_MS": "5000"})
        first = sb.wait_worker_start()
        first_daemon = started_daemons(sb, 1)[0]
        sb.wait_until(lambda: standin_workers_in(sb) == [first.pid], 10, "the worker to have exec'd the stand-in")
        sampler = Sampler(sb, standin_workers_in)
        os.kill(first_daemon, signal.SIGKILL)
        second_daemon = started_daemons(sb, 2)[1]
        second = sb.wait_worker_start(2, timeout=30)
        most = sampler.stop()
        self.assertEqual(most, 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        ended = sb.wait_worker_exit(first.pid)
        self.assertLessEqual(ended.time, second.time, sb.describe())
        leftover_line = f"sending SIGTERM to loadbalance({first.pid}) left by an ended quorLinkd"
        texts = texts_of(sb, second_daemon)
        self.assertEqual(texts[:3], [leftover_line, "starting quorLink", "Starting loadbalance"], sb.describe())
        self.assertEqual(leftover_lines(sb, second_daemon, first.pid), [leftover_line], sb.describe())
        # The parent-death SIGTERM began its 5 s; the new daemon's come once a
        # second until its end: about four, whatever the machine's load.
        sent = [e for e in sb.worker_signals(first.pid) if e.sender == second_daemon]
        self.assertGreaterEqual(len(sent), 2, sb.describe())
        self.assertLessEqual(len(sent), 7, sb.describe())
        self.assertEqual(second.argv, first.argv, sb.describe())
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertEqual(exit_of(sb, second_daemon), 0, sb.describe())

    def test_a_stop_while_a_leftover_ends_is_an_exit_at_once(self):
        # The leftover ignores SIGTERM for a minute: a stop sent to the new
        # daemon meanwhile ends it at once, with no worker of its own.
        # A client this time: its command line is the other form.
        sb = self.under_init("respawn", settings=LINK1_CLIENT, worker_env={"LOADBALANCE_TERM_GRACE_MS": "60000"})
        first = sb.wait_worker_start()
        first_daemon = started_daemons(sb, 1)[0]
        os.kill(first_daemon, signal.SIGKILL)
        second_daemon = started_daemons(sb, 2)[1]
        # Generous, but short of the minute after which a second line of
        # the leftover's SIGTERMs is due.
        sb.wait_until(lambda: len([e for e in sb.worker_signals(first.pid) if e.sender == second_daemon]) >= 2, 40,
                      "two leftover SIGTERMs")
        sent = time.monotonic()
        os.kill(second_daemon, signal.SIGTERM)
        self.assertEqual(exit_of(sb, second_daemon), 0, sb.describe())
        self.assertLess(sb.since(time.monotonic()) - sb.since(sent), 5, sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        self.assertNotIn("starting quorLink", texts_of(sb, second_daemon), sb.describe())
        # The SIGTERMs went on each second; the log said so once.
        self.assertEqual(len(leftover_lines(sb, second_daemon, first.pid)), 1, sb.describe())


for_each_kind(LeftoverWorker, "test_a_killed_daemons_worker_ends_before_the_respawned_daemon_starts_one",
              LeftoverWorker.killed_daemons_worker_ends_first)


class TwoDaemons(Sandboxed):
    def started_pair(self, **kwargs):
        sb = self.under_init("pair", **kwargs)
        pids = started_daemons(sb, 2)
        start = sb.wait_worker_start()
        waiting_line = "runs here: waiting for it to end"

        def waiter():
            for pid in pids:
                if any(waiting_line in text for text in texts_of(sb, pid)):
                    return pid
            return None
        waiting = sb.wait_until(waiter, 10, "the second daemon's line")
        holder = pids[0] if waiting == pids[1] else pids[1]
        self.assertEqual(texts_of(sb, waiting), [f"another quorLinkd ({holder}) runs here: waiting for it to end"],
                         sb.describe())
        return sb, start, holder, waiting

    def test_the_second_waits_and_a_stop_ends_it_alone(self):
        sb, start, holder, waiting = self.started_pair()
        sampler = Sampler(sb)
        time.sleep(2.5)  # the waiting daemon's looks: one a second, no start
        os.kill(waiting, signal.SIGTERM)
        self.assertEqual(exit_of(sb, waiting), 0, sb.describe())
        self.assertEqual(sampler.stop(), 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        self.assertEqual(sb.worker_signals(start.pid), [], sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        os.kill(holder, signal.SIGTERM)
        self.assertEqual(exit_of(sb, holder), 0, sb.describe())
        self.assertEqual(sb.wait_exit(), 0, sb.describe())

    def second_takes_over(self, kind):
        sb, start, holder, waiting = self.started_pair(kind=kind)
        sampler = Sampler(sb, standin_workers_in)
        os.kill(holder, signal.SIGTERM)
        self.assertEqual(exit_of(sb, holder), 0, sb.describe())
        second = sb.wait_worker_start(2, timeout=15)
        self.assertEqual(sampler.stop(), 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        self.assertLessEqual(sb.wait_worker_exit(start.pid).time, second.time, sb.describe())
        self.assertEqual(texts_of(sb, waiting)[1:4],
                         ["the other quorLinkd has ended: taking over", "starting quorLink", "Starting loadbalance"],
                         sb.describe())
        os.kill(waiting, signal.SIGTERM)
        self.assertEqual(exit_of(sb, waiting), 0, sb.describe())
        self.assertEqual(sb.wait_exit(), 0, sb.describe())

    def second_of_a_killed_pair_ends_the_noted_worker(self, kind):
        # The daemon that holds the claim is SIGKILLed while its worker
        # takes 3 s to end: the one that waited ends exactly that worker
        # first, as a respawned one would.
        sb, start, holder, waiting = self.started_pair(kind=kind, worker_env={"LOADBALANCE_TERM_GRACE_MS": "3000"})
        sb.wait_until(lambda: standin_workers_in(sb) == [start.pid], 10, "the worker to have exec'd the stand-in")
        sampler = Sampler(sb, standin_workers_in)
        os.kill(holder, signal.SIGKILL)
        second = sb.wait_worker_start(2, timeout=20)
        self.assertEqual(sampler.stop(), 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        self.assertLessEqual(sb.wait_worker_exit(start.pid).time, second.time, sb.describe())
        self.assertEqual(leftover_lines(sb, waiting, start.pid),
                         [f"sending SIGTERM to loadbalance({start.pid}) left by an ended quorLinkd"], sb.describe())
        os.kill(waiting, signal.SIGTERM)
        self.assertEqual(exit_of(sb, waiting), 0, sb.describe())
        self.assertEqual(sb.wait_exit(), 0, sb.describe())


for_each_kind(TwoDaemons, "test_the_second_takes_over_when_the_first_is_stopped", TwoDaemons.second_takes_over)
for_each_kind(TwoDaemons, "test_the_second_ends_the_killed_firsts_worker",
              TwoDaemons.second_of_a_killed_pair_ends_the_noted_worker)


def as_nobody(sb, command, **popen):
    """Starts command as the unprivileged user nobody, in the daemon's mount
    namespace (so that it sees the same /proc, /opt and /var/run)."""
    return subprocess.Popen(["nsenter", "-t", str(sb.pid), "-m", "--", "setpriv", "--reuid=65534",
                             "--regid=65534", "--clear-groups", "--"] + command, **popen)


class UnprivilegedUser(Sandboxed):
    def hostile_user(self, flock, lookalike):
        # As nobody: an flock on the mount namespace's file and a try at the
        # note (which only root may open), or a process that ignores SIGTERM
        # and names the worker's path, there when the daemon is killed. Its
        # successor waits for none of them, signals none of them, and ends
        # only the worker its predecessor noted.
        if not shutil.which("setpriv") or not shutil.which("nsenter"):
            self.skipTest("needs setpriv and nsenter (util-linux)")
        sb = self.under_init("respawn", worker_env={"LOADBALANCE_TERM_GRACE_MS": "2000"})
        first = sb.wait_worker_start()
        first_daemon = started_daemons(sb, 1)[0]
        processes = []
        if flock:
            holder = as_nobody(sb, ["flock", "/proc/self/ns/mnt", "sleep", "600"], stdin=subprocess.DEVNULL)
            processes.append(holder)
            note_try = as_nobody(sb, ["flock", "-n", "/var/run/quorLinkd.worker", "true"],
                                 stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertNotEqual(note_try.wait(timeout=20), 0, "nobody could open the note")
        fake = None
        if lookalike:
            process = as_nobody(sb, ["sh", "-s", WORKER, "-r"], stdin=subprocess.PIPE)
            processes.append(process)
            process.stdin.write(b"trap '' TERM\nwhile :; do sleep 1; done\n")
            process.stdin.flush()

            def lookalike_pid():
                for pid in sb.namespace_pids():
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            if f.read() == b"sh\0-s\0" + WORKER.encode() + b"\0-r\0":
                                return pid
                    except OSError:
                        pass
                return None
            fake = sb.wait_until(lookalike_pid, 10, "the look-alike")
        for process in processes:
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        time.sleep(0.5)  # the flock taken
        os.kill(first_daemon, signal.SIGKILL)
        second_daemon = started_daemons(sb, 2)[1]
        second = sb.wait_worker_start(2, timeout=20)
        texts = texts_of(sb, second_daemon)
        self.assertFalse([t for t in texts if "another quorLinkd" in t], sb.describe())
        if fake is not None:
            self.assertFalse([t for t in texts if f"loadbalance({fake})" in t], sb.describe())
        self.assertEqual(leftover_lines(sb, second_daemon, first.pid),
                         [f"sending SIGTERM to loadbalance({first.pid}) left by an ended quorLinkd"], sb.describe())
        self.assertLessEqual(sb.wait_worker_exit(first.pid).time, second.time, sb.describe())
        for process in processes:
            self.assertIsNone(process.poll(), "the user's process was ended")
        sb.send(signal.SIGTERM)
        self.assertEqual(exit_of(sb, second_daemon), 0, sb.describe())

    def test_a_users_flock_does_not_hold_the_daemon_off(self):
        self.hostile_user(flock=True, lookalike=False)

    def test_a_users_look_alike_is_no_leftover(self):
        self.hostile_user(flock=False, lookalike=True)


class MountNamespaceOfItsOwn(Sandboxed):
    def test_a_daemon_in_a_mount_namespace_of_its_own_still_waits(self):
        # As a service manager gives a unit (ProtectSystem=, PrivateTmp=): a
        # second daemon in a mount namespace of its own, made from the
        # first's, with /usr read-only and a /tmp of its own. /run is the
        # same file system in both, so the claim is one: it waits.
        if not shutil.which("unshare"):
            self.skipTest("needs unshare (util-linux)")
        sb = Sandbox(self, settings=SLAVE)
        start = sb.wait_worker_start()
        inner = ("mount -t tmpfs quorlink-private-tmp /tmp && mount --bind -o ro /usr /usr 2>/dev/null; "
                 "exec \"$@\"")
        second = subprocess.Popen(["nsenter", "-t", str(sb.pid), "-m", "--", "unshare", "-m", "--propagation",
                                   "private", "--", "/bin/sh", "-c", inner, "sh"] + daemon_command(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=sb.env)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))
        line = f"another quorLinkd ({sb.pid}) runs here: waiting for it to end"
        sb.wait_until(lambda: any(l.text == line and l.pid == second.pid for l in sb.log), 10, "the second's line")
        self.assertNotEqual(os.readlink(f"/proc/{second.pid}/ns/mnt"), os.readlink(f"/proc/{sb.pid}/ns/mnt"))
        time.sleep(2.5)
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=10), 0)
        self.assertEqual(sb.worker_signals(start.pid), [], sb.describe())
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())


class ForeignProc(Sandboxed):
    def test_a_proc_of_another_pid_namespace_names_nothing(self):
        # The daemon runs in a pid namespace of its own (unshare -p -f) under
        # the /proc of the one outside, as in a container that shows the
        # host's. The note names a process of the outside: its number means
        # another process (or none) inside, so nothing is signalled by
        # number; the daemon says so once and starts its worker.
        if not shutil.which("unshare"):
            self.skipTest("needs unshare (util-linux)")
        if sandbox_fixture.emulator:
            self.skipTest("the emulator's own pid would be the daemon's")
        sb = Sandbox(self, settings=SLAVE, start=False)
        # The outside process is a worker, slow to end, that a daemon there
        # noted: one that went by command lines would take it for a
        # leftover too.
        script = (f"LOADBALANCE_TERM_GRACE_MS=600000 {WORKER} slave 9 & p=$!\n"
                  "st=$(cut -d' ' -f22 /proc/$p/stat); ns=$(stat -L -c %i /proc/$p/ns/pid)\n"
                  "umask 077\n"
                  "printf '%-79s\\n%-79s\\n' 'quorLinkd none' \"loadbalance $p $st $ns\" >/var/run/quorLinkd.worker\n"
                  "echo \"outside $p\"\n"
                  "exec unshare -p -f --kill-child -- \"$@\"\n")
        sb.start(["/bin/sh", "-c", script, "sh"] + daemon_command())
        line = sb.wait_until(lambda: next((t for _t, t in sb.stdout if t.startswith("outside ")), None), 10,
                             "the outside process")
        outside = int(line.split()[1])
        start = next(e for e in [sb.wait_worker_start(2)] if e.pid != outside)
        told = ("cannot name processes by /proc (it is another pid namespace's): workers of an ended quorLinkd "
                "are not looked for")
        self.assertEqual(sb.texts()[:3], [told, "starting quorLink", "Starting loadbalance"], sb.describe())
        time.sleep(1.5)
        self.assertEqual(sb.worker_signals(outside), [], sb.describe())
        self.assertTrue(os.path.exists(f"/proc/{outside}"), "the outside process was ended")
        # The daemon is unshare's child; its pid out here is the one to stop.
        with open(f"/proc/{sb.pid}/task/{sb.pid}/children") as f:
            daemon = next(int(pid) for pid in f.read().split() if int(pid) != outside)
        os.kill(daemon, signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertEqual(sb.texts()[-2:], [f"sending SIGTERM to loadbalance({start.pid}) due to signal 15",
                                           "loadbalance terminated"], sb.describe())


class RefusedNote(Sandboxed):
    def refused(self, make, reason):
        # What is at the note's path when the daemon starts is not a file of
        # root's own that only root writes: the daemon says so once, with
        # why, and goes on as it would alone; the file is left as it was.
        sb = Sandbox(self, settings=SLAVE, start=False)
        sb.start(["/bin/sh", "-c", make + "\nexec \"$@\"", "sh"] + daemon_command())
        start = sb.wait_worker_start()
        line = f"cannot claim the worker with /var/run/quorLinkd.worker ({reason}): going on alone"
        sb.wait_log(line)
        time.sleep(2.5)
        self.assertEqual(sb.texts(), [line, "starting quorLink", "Starting loadbalance"], sb.describe())
        done = subprocess.run(["nsenter", "-t", str(sb.pid), "-m", "--", "cat", "/run/target"],
                              capture_output=True)
        self.assertEqual(done.stdout, b"", "the daemon wrote through the refused file")
        sb.stop_and_check(start)

    def test_refused_notes(self):
        cases = [
            ("a symlink", ": >/run/target; ln -s /run/target /var/run/quorLinkd.worker"),
            ("not owned by root", ": >/run/target; : >/var/run/quorLinkd.worker; chown 65534 /var/run/quorLinkd.worker"),
            ("writable by others than root",
             ": >/run/target; : >/var/run/quorLinkd.worker; chmod 666 /var/run/quorLinkd.worker"),
            ("a file with other names", ": >/run/target; ln /run/target /var/run/quorLinkd.worker"),
            ("not a regular file", ": >/run/target; mkfifo -m 600 /var/run/quorLinkd.worker"),
        ]
        for reason, make in cases:
            with self.subTest(reason):
                self.refused(make, reason)


class ShortOfDescriptors(unittest.TestCase):
    def test_settings_are_read_once_descriptors_are_there(self):
        # Started with every descriptor but one in use (the log socket takes
        # it): the settings cannot be opened. The daemon says so once, tries
        # again each second, and once the limit is lifted runs the client the
        # file asks for, not the slave of a missing file.
        if sandbox_fixture.emulator:
            self.skipTest("the emulator needs descriptors of its own beside the daemon's")
        sb = Sandbox(self, settings=LINK1_CLIENT, start=False)
        fill = ("import os, resource, sys\n"
                "limit = 64\n"
                "for fd in range(3, limit - 1):\n"
                "    try: os.fstat(fd)\n"
                "    except OSError: os.dup2(0, fd, inheritable=True)\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (limit, 1024))\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n")
        sb.start([sys.executable, "-c", fill] + daemon_command())
        # The reason is the C library's text for EMFILE (glibc's and musl's differ).
        retry = re.compile(r"^cannot read the settings for now \(.+\): trying again each second$")
        line = sb.wait_until(lambda: next((t for t in sb.texts() if retry.match(t)), None), 10, "the retry line")
        time.sleep(2.5)  # a few tries: still one line, no worker
        self.assertEqual(sb.texts(), [line], sb.describe())
        self.assertEqual(sb.starts(), [], sb.describe())
        resource.prlimit(sb.pid, resource.RLIMIT_NOFILE, (1024, 1024))  # the soft limit up to the hard
        start = sb.wait_worker_start(timeout=15)
        self.assertEqual(start.argv[-2:], ["", "+ppp0"], sb.describe())
        self.assertEqual(sb.texts()[:2], [line, "starting quorLink"], sb.describe())
        sb.stop_and_check(start)

    def test_a_leftover_not_to_be_looked_at_is_no_missing_one(self):
        # The respawned daemon cannot open /proc/PID/stat (out of
        # descriptors) for 3 s: it starts nothing meanwhile, and once it can
        # look it ends the leftover first, as ever.
        if sandbox_fixture.emulator:
            self.skipTest("the emulator makes the daemon's system calls itself, past any preload library")
        flag = tempfile.mktemp(prefix="quorlink-no-proc-reads-")
        open(flag, "w").close()
        self.addCleanup(lambda: os.path.exists(flag) and os.unlink(flag))
        env = preload_env("no_proc_reads", {"QUORLINK_TEST_NO_PROC_READS_WHILE": flag,
                                            "LOADBALANCE_TERM_GRACE_MS": "2000"})
        os.unlink(flag)
        sb = Sandbox(self, settings=SLAVE, start=False, worker_env=env)
        sb.start([sys.executable, INIT_LIKE, "respawn"] + daemon_command())
        first = sb.wait_worker_start()
        first_daemon = started_daemons(sb, 1)[0]
        with open(f"/proc/{first_daemon}/maps") as f:
            if "no_proc_reads.so" not in f.read():
                self.skipTest("a static daemon takes no preload library")
        sampler = Sampler(sb, standin_workers_in)
        open(flag, "w").close()
        os.kill(first_daemon, signal.SIGKILL)
        started_daemons(sb, 2)
        time.sleep(3)
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        given_back = time.monotonic()
        os.unlink(flag)
        second = sb.wait_worker_start(2, timeout=20)
        self.assertEqual(sampler.stop(), 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        self.assertGreater(second.time, given_back, sb.describe())
        self.assertLessEqual(sb.wait_worker_exit(first.pid).time, second.time, sb.describe())
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())

    def test_a_watcher_that_could_not_be_made_is_made_later(self):
        # While eventfd fails (out of descriptors), the run has no watcher;
        # once it works again the watcher is made within a second or two, and
        # a rename is acted on.
        sb = Sandbox(self, settings=LINK1_CLIENT, start=False)
        flag = os.path.join(sb.dir, "no-eventfd")
        open(flag, "w").close()
        sb.env.update(preload_env("no_eventfd", {"QUORLINK_TEST_NO_EVENTFD_WHILE": flag}))
        sb.start()
        start = sb.wait_worker_start()
        with open(f"/proc/{sb.pid}/maps") as f:
            if "no_eventfd.so" not in f.read():
                self.skipTest("a static daemon takes no preload library")
        time.sleep(1.5)
        sb.set_link(1, "ppp5")
        time.sleep(2.5)  # no watcher: the rename is not seen
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        self.assertEqual(sb.worker_signals(start.pid), [], sb.describe())
        os.unlink(flag)
        sb.wait_log("change of ppp interface name was detected", timeout=15)
        second = sb.wait_worker_start(2, timeout=20)
        self.assertEqual(second.argv[-1], "+ppp5", sb.describe())
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())


if __name__ == "__main__":
    unittest.main()
