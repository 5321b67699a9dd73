"""End to end: never two workers in one mount namespace, whatever killed or
started a daemon; and a lack of descriptors changes nothing the daemon does.

The daemons here run under init_like.py, which plays an init: it respawns a
killed daemon at once without ending what it left (as BusyBox init and procd
do), or starts two daemons at the same moment, and adopts and reaps what they
leave. A sampler counts the workers of the namespace every 10 ms.

# not tested:
# - a leftover worker on a kernel without pidfds: the daemon then signals it
#   by pid after a fresh look at its command line; the exploration over the
#   fake (no_proc, pidfds off) covers the path.
# - a daemon in another mount namespace is never seen: every test here runs
#   in its own, beside the other tests' daemons in the same pid namespace, and
#   none of them waits for another.
"""

import os
import re
import resource
import signal
import sys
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

    def __init__(self, sb):
        self.sb = sb
        self.most = 0
        self.seen = []
        self.samples = 0
        self._stop = threading.Event()
        self._sample()  # the first at once, before the test goes on
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sample(self):
        now = self.sb.since(time.monotonic())
        pids = workers_in(self.sb)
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


class Sandboxed(unittest.TestCase):
    def under_init(self, mode, settings=SLAVE, **worker):
        sb = Sandbox(self, settings=settings, start=False, **worker)
        sb.start([sys.executable, INIT_LIKE, mode] + daemon_command())
        return sb


class LeftoverWorker(Sandboxed):
    def test_a_killed_daemons_worker_ends_before_the_respawned_daemon_starts_one(self):
        # The worker takes 5 s to end after its first SIGTERM; its daemon is
        # SIGKILLed and started again at once. The new daemon finishes the
        # stop the old one could not: SIGTERM at once and each second, each
        # with its line, and starts its own worker only once that one is gone.
        sb = self.under_init("respawn", worker_env={"LOADBALANCE_TERM_GRACE_MS": "5000"})
        first = sb.wait_worker_start()
        first_daemon = started_daemons(sb, 1)[0]
        sampler = Sampler(sb)
        os.kill(first_daemon, signal.SIGKILL)
        second_daemon = started_daemons(sb, 2)[1]
        second = sb.wait_worker_start(2, timeout=30)
        most = sampler.stop()
        self.assertEqual(most, 1, f"workers at once: {sampler.seen}\n{sb.describe()}")
        ended = sb.wait_worker_exit(first.pid)
        self.assertLessEqual(ended.time, second.time, sb.describe())
        leftover_line = f"sending SIGTERM to loadbalance({first.pid}) left by an ended quorLinkd"
        texts = texts_of(sb, second_daemon)
        lines = texts.count(leftover_line)
        # The parent-death SIGTERM began its 5 s; the new daemon's come once a
        # second until its end: about four, whatever the machine's load.
        self.assertGreaterEqual(lines, 2, sb.describe())
        self.assertLessEqual(lines, 7, sb.describe())
        self.assertEqual(texts[:lines], [leftover_line] * lines, sb.describe())
        self.assertEqual(texts[lines:lines + 2], ["starting quorLink", "Starting loadbalance"], sb.describe())
        senders = [e.sender for e in sb.worker_signals(first.pid)]
        self.assertIn(second_daemon, senders, sb.describe())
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
        leftover_line = f"sending SIGTERM to loadbalance({first.pid}) left by an ended quorLinkd"
        sb.wait_until(lambda: texts_of(sb, second_daemon).count(leftover_line) >= 2, 20, "two leftover SIGTERMs")
        sent = time.monotonic()
        os.kill(second_daemon, signal.SIGTERM)
        self.assertEqual(exit_of(sb, second_daemon), 0, sb.describe())
        self.assertLess(sb.since(time.monotonic()) - sb.since(sent), 5, sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        self.assertNotIn("starting quorLink", texts_of(sb, second_daemon), sb.describe())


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

    def test_the_second_takes_over_when_the_first_is_stopped(self):
        sb, start, holder, waiting = self.started_pair()
        sampler = Sampler(sb)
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
