"""Signal storms: a burst of 300 mixed SIGINT, SIGTERM and SIGQUIT, as fast
as they can be sent, in each state of the daemon: it exits 0, starts no
worker after the burst, and a running worker has ended by itself on the
daemon's SIGTERM before the daemon exits. Once a stop is latched, each
further signal the daemon takes has a SIGTERM at once, but a burst cannot
become a flood: between its waits the daemon holds the stop signals pending,
once per kind, so a burst ends at most one wait per time they are let in,
never more than one per signal sent; once it is over, the SIGTERM comes once
a second again.

Where a worker runs, the log names the signal that was taken first, and the
rest of the burst must not change it. There the first signal is sent alone,
a tenth of a second ahead: signals pending together are taken highest number
first (see signal_storm), so "first" means first taken. In the other states
the daemon exits as soon as it has taken one, logs no number, and gets the
whole burst at once.

# not tested:
# - what the daemon leaves running at the moment it exits: the namespace
#   runner then ends whatever is left, so only the worker's own report of its
#   end is looked at; the soak and the bad-status sampler watch for leftovers while
#   the daemon lives.
# - a storm during the worker's vfork: the window is far too short to aim at.
"""

import os
import signal
import time
import unittest

from watch_support import (LINK1_CLIENT, Sandbox, settings_text, signal_storm, startup_lines, stop_lines,
                           wait_status_call)

SLAVE = settings_text(MODE=0, SLAVEID=9)
SLAVE_START = ["starting quorLink", "Starting loadbalance"]


class SignalStorms(unittest.TestCase):

    def check_stopped_worker(self, sb, start, first, sent, storm_over):
        """The worker ran when the storm came: every SIGTERM line names the
        first signal; at most one per signal sent came during the storm, and
        about one per second after it; the worker ended on its own before
        the daemon."""
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
        texts = sb.texts()
        line = stop_lines(start.pid, first)[0]
        sends = [t for t in texts if t.startswith("sending SIGTERM")]
        self.assertGreaterEqual(len(sends), 1, sb.describe())
        self.assertEqual(set(sends), {line}, sb.describe())
        self.assertEqual(texts[-1], "loadbalance terminated", sb.describe())
        # The lines sent in the storm may reach the logger a little after it.
        times = [entry.time for entry in sb.log_lines() if entry.text == line]
        during = [t for t in times if t <= storm_over + 0.2]
        self.assertLessEqual(len(during), sent + 1, f"{len(during)} SIGTERMs for {sent} signals\n{sb.describe()}")
        stopping = sb.exit_time - storm_over
        after = len(times) - len(during)
        self.assertLessEqual(after, stopping + 2, f"{after} SIGTERMs in {stopping:.1f} s after the storm\n{sb.describe()}")
        ended = sb.wait_worker_exit(start.pid)
        self.assertLessEqual(ended.time, sb.exit_time, sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        sb.check_log_lines()
        return texts

    def test_settings_that_are_a_fifo(self):
        # A FIFO where the settings belong is no settings file: the daemon
        # does not wait in its open for a writer (deaf to its stop signals
        # there, as it once was), it runs as with no file at all, and a storm
        # of stop signals ends it as ever.
        sb = Sandbox(self, settings=None, start=False)
        sb.settings_path = os.path.join(sb.dir, "settings")
        os.mkfifo(sb.settings_path)
        sb.start()
        start = sb.wait_worker_start()
        self.assertEqual(start.argv[1:], ["slave", "0"], sb.describe())
        # The burst ends early when the daemon has already gone.
        signal_storm(sb.pid, signal.SIGINT)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        self.assertEqual(sb.status_calls(), [], sb.describe())

    def test_during_startup_wait(self):
        # Link 1 down: one-second pauses; both wanted and link 2 down: the
        # five-second settling pauses. Either way the wait gives up, no
        # worker starts, and the pause does not run out first.
        rows = [
            ("one-second pauses", LINK1_CLIENT, (None, None), signal.SIGQUIT),
            ("settling pauses", settings_text(MODE=2, USE_1ST=1, USE_2ND=1), ("ppp0", None), signal.SIGTERM),
        ]
        for what, settings, links, first in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, links=links)
                since = time.monotonic()
                wait_status_call(sb, since, link=2)
                time.sleep(0.3)
                stormed = time.monotonic()
                signal_storm(sb.pid, first)  # the daemon may be gone before its end
                self.assertEqual(sb.wait_exit(), 0, sb.describe())
                self.assertLess(sb.exit_time - stormed, 2.5, f"the wait's pause ran on\n{sb.describe()}")
                self.assertEqual(sb.texts(), startup_lines(), sb.describe())
                self.assertEqual(sb.starts(), [], sb.describe())

    def test_while_slave_worker_runs(self):
        sb = Sandbox(self, settings=SLAVE, worker_env={"LOADBALANCE_TERM_GRACE_MS": "1500"})
        start = sb.wait_worker_start()
        time.sleep(0.5)
        self.assertEqual(signal_storm(sb.pid, signal.SIGQUIT, seed=1, gap=0.1), 300)
        texts = self.check_stopped_worker(sb, start, signal.SIGQUIT, 300, time.monotonic())
        self.assertEqual(texts[:2], SLAVE_START, sb.describe())

    def test_while_watcher_probes(self):
        # The watcher sits in a status call that takes seconds.
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None),
                     worker_env={"LOADBALANCE_TERM_GRACE_MS": "1500"})
        start = sb.wait_worker_start()
        since = time.monotonic()
        sb.set_status_delay(5)
        wait_status_call(sb, since)
        self.assertEqual(signal_storm(sb.pid, signal.SIGINT, seed=2, gap=0.1), 300)
        texts = self.check_stopped_worker(sb, start, signal.SIGINT, 300, time.monotonic())
        self.assertEqual(texts[:4], startup_lines("ppp0"), sb.describe())

    def test_while_stopping(self):
        # A stop is under way (SIGTERM, worker ignoring it for 2.5 s) when the
        # storm comes; it starts with another signal, which must not win.
        sb = Sandbox(self, settings=SLAVE, worker_env={"LOADBALANCE_TERM_GRACE_MS": "2500"})
        start = sb.wait_worker_start()
        sb.send(signal.SIGTERM)
        sb.wait_log(stop_lines(start.pid)[0])
        self.assertEqual(signal_storm(sb.pid, signal.SIGINT, seed=3, gap=0.1), 300)
        self.check_stopped_worker(sb, start, signal.SIGTERM, 300, time.monotonic())

    def test_during_restart_pause(self):
        sb = Sandbox(self, settings=SLAVE, worker_env={"LOADBALANCE_EXIT_AFTER_MS": "300"})
        sb.wait_log("loadbalance terminated")
        time.sleep(0.5)
        stormed = time.monotonic()
        signal_storm(sb.pid, signal.SIGTERM, seed=4)  # the daemon may be gone before its end
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertLess(sb.exit_time - stormed, 1.5, f"the pause ran on\n{sb.describe()}")
        self.assertEqual(sb.texts(), SLAVE_START + ["loadbalance terminated"], sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())


if __name__ == "__main__":
    unittest.main()
