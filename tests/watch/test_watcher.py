"""End to end: the link watcher on the real daemon. The status tool is the
project's stand-in behind watch-status; link names are changed in its state
directory while the worker runs.

# not tested:
# - the probe pass order inside a run when both links change between two
#   calls of one pass (link 1 read before, link 2 after the change): the
#   outcome is then a link-2 change, which is right; the test holds the pass
#   so that both changes land before it reads either.
# - a watcher that finds a change while worker_pid is 0 or less: the
#   supervisor creates a watcher only after a worker has started, so the
#   branch cannot be reached from outside.
# - a failed thread creation (the run then goes on without a watcher): it
#   would take a thread limit on the daemon alone.
# - which thread the kernel hands a stop signal to: only its effect is seen,
#   the worker's SIGTERM coming at once while the watcher sleeps or probes.
# - cancellation and leaks over many runs: tests/reliability/test_soak.py.
"""

import os
import signal
import time
import unittest

from watch_support import (LINK1_CLIENT, RENAME_LINES, WATCH_STATUS, Sandbox, base_threads, client_argv, main_threads,
                           ctest_timeout, settings_text, settled_threads, startup_lines, state_file, stop_lines, wait_probe_passes,
                           wait_status_call, watch_env)

BOTH_CLIENT = settings_text(MODE=2, USE_1ST=1, USE_2ND=1)


def watched(test, settings=LINK1_CLIENT, links=("ppp0", None), **options):
    return Sandbox(test, settings=settings, links=links, status=WATCH_STATUS,
                   worker_env=watch_env(options.pop("worker_env", None)), **options)


def stop(test, sb, worker_pid):
    """An orderly stop of a run whose worker runs; returns the log texts."""
    sb.send(signal.SIGTERM)
    test.assertEqual(sb.wait_exit(), 0, sb.describe())
    texts = sb.texts()
    test.assertEqual(texts[-2:], stop_lines(worker_pid), sb.describe())
    sb.check_log_lines()
    sb.check_worker_accepted()
    return texts


class Rename(unittest.TestCase):

    def test_rename_restarts_worker_with_new_name(self):
        sb = watched(self)
        first = sb.wait_worker_start()
        self.assertEqual(first.argv, client_argv(["ppp0"]), sb.describe())
        sb.set_link(1, "ppp1")

        detected = sb.wait_log("change of ppp interface name was detected", timeout=5)
        signalled = sb.wait_log("sending SIGKILL to loadbalance")
        self.assertLessEqual(detected.time, signalled.time)
        # The watcher sends SIGTERM, and only one.
        term = sb.wait_until(lambda: sb.worker_signals(first.pid), 5, "the worker's signal")[0]
        self.assertEqual((term.signal, term.sender), (signal.SIGTERM, sb.pid), sb.describe())
        ended = sb.wait_worker_exit(first.pid)
        second = sb.wait_worker_start(2, timeout=10)
        self.assertEqual(second.argv, client_argv(["ppp1"]), sb.describe())
        gap = second.time - ended.time
        self.assertTrue(2.5 < gap < 5.0, f"restarted {gap:.2f} s after the end\n{sb.describe()}")

        # The new run's watcher compares with ppp1: no further change.
        wait_probe_passes(sb, time.monotonic())
        texts = stop(self, sb, second.pid)
        self.assertEqual(texts, startup_lines("ppp0") + RENAME_LINES[1] + ["loadbalance terminated"]
                         + startup_lines("ppp1") + stop_lines(second.pid), sb.describe())
        self.assertEqual([len(sb.worker_signals(s.pid)) for s in (first, second)], [1, 1], sb.describe())

    @ctest_timeout(400)
    def test_late_link_2_joins_the_next_run(self):
        # Both links wanted, link 2 down: the start waits out the settling
        # time (three 5-second pauses) and goes ahead with link 1 alone.
        sb = watched(self, settings=BOTH_CLIENT, links=("ppp0", None))
        first = sb.wait_worker_start(timeout=40)
        self.assertEqual(first.argv, client_argv(["ppp0"]), sb.describe())
        wait_probe_passes(sb, time.monotonic())
        self.assertEqual(sb.worker_signals(first.pid), [], "a link that is still down counted as a change")

        sb.set_link(2, "ppp1")
        sb.wait_log("change of usb interface name was detected", timeout=5)
        second = sb.wait_worker_start(2, timeout=15)
        self.assertEqual(second.argv, client_argv(["ppp0", "ppp1"]), sb.describe())
        texts = stop(self, sb, second.pid)
        self.assertEqual(texts, startup_lines("ppp0") + RENAME_LINES[2] + ["loadbalance terminated"]
                         + startup_lines("ppp0", "ppp1") + stop_lines(second.pid), sb.describe())

    def test_both_links_change_in_one_pass(self):
        sb = watched(self, settings=BOTH_CLIENT, links=("ppp0", "ppp1"))
        first = sb.wait_worker_start()
        self.assertEqual(first.argv, client_argv(["ppp0", "ppp1"]), sb.describe())
        # Stop the next pass at its link-1 call, change both, let it go on.
        held = os.path.join(sb.state_dir, "held")
        state_file(sb, "hold", "")
        sb.wait_until(lambda: os.path.exists(held), 5, "a pass held at its link-1 call")
        sb.set_link(1, "ppp2")
        sb.set_link(2, "ppp3")
        state_file(sb, "hold", None)

        second = sb.wait_worker_start(2, timeout=10)
        self.assertEqual(second.argv, client_argv(["ppp2", "ppp3"]), sb.describe())
        self.assertEqual(len(sb.worker_signals(first.pid)), 1, sb.describe())
        texts = stop(self, sb, second.pid)
        self.assertEqual(texts, startup_lines("ppp0", "ppp1") + RENAME_LINES[1] + ["loadbalance terminated"]
                         + startup_lines("ppp2", "ppp3") + stop_lines(second.pid), sb.describe())


class NoChange(unittest.TestCase):

    def test_what_is_not_a_change(self):
        # Settings, link names at the start, then the names the status tool
        # reports step by step (None: unchanged). After each step two whole
        # probe passes go by; the worker must neither be signalled nor
        # restarted, and the log shows the start alone.
        rows = [
            ("link 1 in other case, down, empty, back; link 2 (not used) renamed", LINK1_CLIENT, ("ppp0", "ppp1"),
             [("PPP0", None), ("N/A", None), ("", None), ("ppp0", "ppp7")]),
            ("only link 2 used: link 1 renamed, link 2 in other case and down", settings_text(MODE=2, USE_2ND=1),
             ("ppp0", "ppp1"), [("ppp5", None), (None, "pPp1"), (None, "N/A"), (None, "ppp1")]),
            ("neither use flag: both renamed", settings_text(MODE=2), ("ppp0", "ppp1"),
             [("ppp4", "ppp5"), ("N/A", "N/A")]),
        ]
        for what, settings, links, steps in rows:
            with self.subTest(what):
                sb = watched(self, settings=settings, links=links)
                start = sb.wait_worker_start()
                for link1, link2 in steps:
                    for link, name in ((1, link1), (2, link2)):
                        if name is not None:
                            sb.set_link(link, name)
                    wait_probe_passes(sb, time.monotonic())
                    self.assertEqual(sb.worker_signals(start.pid), [], f"after {link1}, {link2}\n{sb.describe()}")
                texts = stop(self, sb, start.pid)
                self.assertEqual(texts, startup_lines(*[n for n in links if n]) + stop_lines(start.pid),
                                 sb.describe())
                self.assertEqual(len(sb.starts()), 1, sb.describe())


class Threads(unittest.TestCase):

    def test_slave_mode_has_no_watcher(self):
        # Runs and restart pauses alike: never a second thread (nor, as no
        # thread is created, a sanitizer's), and the status tool is never
        # asked.
        sb = watched(self, settings=settings_text(MODE=0, SLAVEID=4), worker_env={"LOADBALANCE_EXIT_AFTER_MS": "1500"})
        sb.wait_worker_start()
        seen = set()
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            seen.add(len(os.listdir(f"/proc/{sb.pid}/task")))
            time.sleep(0.05)
        self.assertGreaterEqual(len(sb.starts()), 2, sb.describe())
        self.assertEqual(seen, {main_threads()}, sb.describe())
        self.assertEqual(sb.status_calls(), [], "slave mode asked the status tool")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())

    def test_client_mode_has_one_watcher_per_run(self):
        sb = watched(self)
        sb.wait_worker_start()
        wait_probe_passes(sb, time.monotonic(), passes=1)
        self.assertEqual(len(os.listdir(f"/proc/{sb.pid}/task")), base_threads() + 1, sb.describe())
        sb.set_link(1, "ppp1")
        sb.wait_log("loadbalance terminated")
        # Joined before the line was logged.
        self.assertEqual(settled_threads(sb, base_threads()), base_threads(), sb.describe())
        sb.wait_worker_start(2)
        wait_probe_passes(sb, time.monotonic(), passes=1)
        self.assertEqual(len(os.listdir(f"/proc/{sb.pid}/task")), base_threads() + 1, sb.describe())
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())


class StopWhileWatching(unittest.TestCase):

    def test_stop_reaches_worker_at_once(self):
        # The watcher blocks the stop signals, so the main thread takes the
        # stop and its one-second sleep ends at once, whatever the watcher is
        # doing: sleeping between passes, or in a probe whose status call
        # takes seconds. 0.5 s is far above what it takes and far below the
        # second a missed wake-up would cost.
        moments = ["between passes", "in a slow probe"] * 3
        for moment in moments:
            with self.subTest(moment):
                sb = watched(self)
                start = sb.wait_worker_start()
                if moment == "in a slow probe":
                    since = time.monotonic()
                    sb.set_status_delay(5)
                    wait_status_call(sb, since)
                else:
                    wait_probe_passes(sb, time.monotonic(), passes=1)
                    time.sleep(0.3)
                sent = time.monotonic()
                sb.send(signal.SIGTERM)
                term = sb.wait_until(lambda: sb.worker_signals(start.pid), 5, "the worker's SIGTERM")[0]
                self.assertEqual((term.signal, term.sender), (signal.SIGTERM, sb.pid), sb.describe())
                latency = term.time - sent
                self.assertLess(latency, 0.5, f"the worker's SIGTERM came {latency:.3f} s after the stop\n"
                                f"{sb.describe()}")
                self.assertEqual(sb.wait_exit(), 0, sb.describe())
                self.assertEqual(sb.texts(), startup_lines("ppp0") + stop_lines(start.pid), sb.describe())


if __name__ == "__main__":
    unittest.main()
