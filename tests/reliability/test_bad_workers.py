"""Fault injection: workers that misbehave. Whatever the worker does, the
daemon must keep its cadence (one start every three seconds or so after a
worker's end, never a spin), log exactly its lines, and end with status 0 on
a stop once the worker has ended.

# not tested:
# - a worker that leaves processes behind when it forks into the background:
#   the daemon neither sees nor stops them (they are not its children); the
#   test only checks that they do not confuse it.
# - a worker that never ends on SIGTERM at all: the daemon would repeat its
#   SIGTERM each second for ever, which is what it is meant to do.
"""

import os
import signal
import time
import unittest

from watch_support import (LINK1_CLIENT, RENAME_LINES, Sandbox, base_threads, client_argv, figures, proc_stat,
                           settings_text, settled_figures, settled_threads, startup_lines, stop_lines)

SLAVE = settings_text(MODE=0, SLAVEID=3)
SLAVE_CYCLE = ["starting quorLink", "Starting loadbalance", "loadbalance terminated"]


def worker_file(sb, content, mode=0o755):
    sb.worker_path = os.path.join(sb.dir, "loadbalance")
    with open(sb.worker_path, "wb") as f:
        f.write(content)
    os.chmod(sb.worker_path, mode)


def check_cadence(test, sb, attempts):
    """At least `attempts` starts, each 2.5 to 5 s after the one before."""
    starts = [line.time for line in sb.log_lines() if line.text == "starting quorLink"]
    test.assertGreaterEqual(len(starts), attempts, sb.describe())
    for earlier, later in zip(starts, starts[1:]):
        test.assertTrue(2.5 < later - earlier < 5.0, f"starts {later - earlier:.2f} s apart\n{sb.describe()}")


def stop_in_pause(test, sb, cycle, attempts):
    """Waits for the attempts-th end of a worker, stops the daemon in the
    pause after it, and checks the whole log: that many cycles, no more."""
    send_stop_in_pause(sb, attempts)
    check_stopped_in_pause(test, sb, cycle, attempts)


def send_stop_in_pause(sb, attempts):
    sb.wait_log("loadbalance terminated", attempts, timeout=10 + 5 * attempts)
    sb.send(signal.SIGTERM)


def check_stopped_in_pause(test, sb, cycle, attempts):
    test.assertEqual(sb.wait_exit(), 0, sb.describe())
    test.assertEqual(sb.texts(), cycle * attempts, sb.describe())
    check_cadence(test, sb, attempts)
    sb.check_log_lines()


class BadWorkers(unittest.TestCase):

    def test_cannot_be_executed(self):
        # No worker ever runs: execvp fails (no file, no executable bit), or
        # the file is run as a shell script that fails, or is no program.
        # Either way the child ends at once; each attempt is logged, the next
        # follows three seconds later, and the loop never spins.
        rows = [
            ("no file at the worker path", None, 0),
            ("no executable bit", b"#!/bin/sh\necho this must not run\n", 0o644),
            ("interpreter that does not exist", b"#!/nonexistent/interpreter\n", 0o755),
            ("truncated program", b"\x7fELF\x02\x01\x01" + bytes(57), 0o755),
            ("empty file", b"", 0o755),
        ]
        # Each row waits out four pauses: they run side by side.
        runs = []
        for what, content, mode in rows:
            sb = Sandbox(self, settings=SLAVE, worker=None, start=False)
            if content is not None:
                worker_file(sb, content, mode)
            sb.start()
            runs.append((what, sb))
        # Each is stopped as soon as its fourth attempt has ended, in the
        # pause that follows, before any of them is looked at.
        for _what, sb in runs:
            send_stop_in_pause(sb, 4)
        for what, sb in runs:
            with self.subTest(what):
                check_stopped_in_pause(self, sb, SLAVE_CYCLE, 4)
                self.assertEqual(sb.starts(), [], sb.describe())
                self.assertEqual(sb.stdout, [], sb.describe())

    def test_exits_at_once(self):
        # Client mode: each run's watcher is created and asked to end almost
        # at once, and is gone in every pause.
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), worker_env={"LOADBALANCE_EXIT_AFTER_MS": "0"})
        attempts = 4
        for number in range(1, attempts + 1):
            sb.wait_log("loadbalance terminated", number, timeout=15)
            pause = settled_figures(sb)
            self.assertEqual((pause.threads, pause.others), (base_threads(), ()), f"pause {number}\n{sb.describe()}")
        stop_in_pause(self, sb, startup_lines("ppp0") + ["loadbalance terminated"], attempts)
        self.assertTrue(all(s.argv == client_argv(["ppp0"]) for s in sb.starts()), sb.describe())

    def test_ignores_the_watchers_sigterm_for_a_while(self):
        # The watcher sends its one SIGTERM and ends; the worker, which
        # ignores SIGTERM for 2.5 s, goes on with the old name (nothing else
        # signals it); a stop then repeats SIGTERM each second until it ends.
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None),
                     worker_env={"LOADBALANCE_TERM_GRACE_MS": "2500"})
        start = sb.wait_worker_start()
        sb.set_link(1, "ppp1")
        ignored = sb.wait_until(lambda: sb.worker_signals(start.pid), 5, "the watcher's SIGTERM")[0]
        self.assertEqual((ignored.signal, ignored.sender, ignored.ignored), (signal.SIGTERM, sb.pid, True),
                         sb.describe())
        time.sleep(1.5)
        self.assertEqual(len(sb.worker_signals(start.pid)), 1, sb.describe())
        self.assertEqual(settled_threads(sb, base_threads()), base_threads(), "the watcher did not end")

        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
        texts = sb.texts()
        sends = texts[len(startup_lines("ppp0")) + 2:-1]
        self.assertGreaterEqual(len(sends), 1, sb.describe())
        self.assertEqual(texts, startup_lines("ppp0") + RENAME_LINES[1] + stop_lines(start.pid)[:1] * len(sends)
                         + ["loadbalance terminated"], sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        received = sb.worker_signals(start.pid)
        self.assertEqual(len(received), 1 + len(sends), sb.describe())
        self.assertFalse(received[-1].ignored, sb.describe())

    def test_killed_by_sigkill(self):
        sb = Sandbox(self, settings=SLAVE)
        kills = []
        for number in range(1, 4):
            start = sb.wait_worker_start(number, timeout=10)
            time.sleep(0.3)
            kills.append(time.monotonic())
            os.kill(start.pid, signal.SIGKILL)
        last = sb.wait_worker_start(4, timeout=10)
        for killed, following in zip(kills, sb.starts()[1:]):
            gap = following.time - killed
            self.assertTrue(2.5 < gap < 5.0, f"restarted {gap:.2f} s after the kill\n{sb.describe()}")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertEqual(sb.texts(), SLAVE_CYCLE * 3 + SLAVE_CYCLE[:2] + stop_lines(last.pid), sb.describe())
        sb.check_log_lines()

    def test_forks_into_the_background_and_exits(self):
        # Each worker leaves a sleeper behind and exits. The sleepers are
        # not the daemon's children, and the daemon waits only for its own.
        sb = Sandbox(self, settings=SLAVE, start=False)
        worker_file(sb, b"#!/bin/sh\nsleep 300 </dev/null >/dev/null 2>&1 &\nexit 0\n")
        sb.start()
        attempts = 4
        for number in range(1, attempts + 1):
            sb.wait_log("loadbalance terminated", number, timeout=15)
            time.sleep(0.2)  # the last sleeper is surely past its exec
            others = [proc_stat(pid) for pid, _comm, _state in figures(sb).others]
            self.assertEqual([(comm, ppid == sb.pid) for comm, _state, ppid, _start in others],
                             [("sleep", False)] * number, f"pause {number}\n{sb.describe()}")
        stop_in_pause(self, sb, SLAVE_CYCLE, attempts)


if __name__ == "__main__":
    unittest.main()
