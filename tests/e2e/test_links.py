"""End to end: a client-mode start asks the status tool for the links'
interface names and waits for the links it uses.

# not tested:
# - the probe's line handling row by row ("N/A" inside a name, two lines,
#   127+ characters, 16-character names) and every row of the wait's decision
#   table (a link that comes and goes during the countdown, link 2 found at
#   the second probe, ...): the unit tests drive them with tables and a
#   scripted clock. Here are the rows that need the real tool, the real shell
#   and the real pauses.
# - that neither use flag set never settles for one link: telling it from the
#   15-second countdown would take a wait of far more than 15 s; the probes'
#   one-second cadence is checked instead.
# - a status command that cannot be started at all (no shell): the sandbox
#   keeps /bin/sh.
"""

import os
import signal
import time
import unittest

from sandbox_fixture import Sandbox, client_argv, settings_text

BOTH = settings_text(MODE=2, ISERVERIP="10.9.8.7", USE_1ST=1, USE_2ND=1)
LINK1_ONLY = settings_text(MODE=2, ISERVERIP="10.9.8.7", USE_1ST=1)
LINK2_ONLY = settings_text(MODE=2, ISERVERIP="10.9.8.7", USE_2ND=1)
NEITHER = settings_text(MODE=2, ISERVERIP="10.9.8.7")

WAIT_LINES = ["starting quorLink", "Starting loadbalance", "Waiting for interfaces"]


def link_calls(sb, link, before=None):
    return [t for n, t in sb.status_calls() if n == link and (before is None or t < before)]


def assert_spaced(test, sb, times, low, high, what):
    for earlier, later in zip(times, times[1:]):
        test.assertTrue(low < later - earlier < high, f"{what} {later - earlier:.2f} s apart\n{sb.describe()}")


def process_age(pid):
    """Seconds since a process started."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            started = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
    except OSError:
        return 0
    return uptime - started / os.sysconf("SC_CLK_TCK")


class StartupWait(unittest.TestCase):

    def test_both_links_up_at_first_probe(self):
        sb = Sandbox(self, settings=BOTH, links=("ppp0", "ppp1"))
        start = sb.wait_worker_start()
        self.assertEqual(start.argv, client_argv("10.9.8.7", links=["ppp0", "ppp1"]), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0", "Found ppp1"], sb.describe())
        self.assertEqual([n for n, _t in sb.status_calls()][:2], [1, 2], "link 1 is asked first")
        waiting = sb.wait_log("Waiting for interfaces")
        self.assertLess(start.time - waiting.time, 0.8, f"paused although both links were up\n{sb.describe()}")
        sb.stop_and_check(start)

    def test_names_are_passed_as_reported(self):
        rows = [
            ("a CR LF line end", "ppp0\r", "ppp0"),
            ("a fifteen-character name is kept whole", "wwan-quorlink15", "wwan-quorlink15"),
            ("upper case", "PPP3", "PPP3"),
        ]
        for what, reported, passed in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=LINK1_ONLY, links=(reported, None))
                start = sb.wait_worker_start()
                self.assertEqual(start.argv, client_argv("10.9.8.7", links=[passed]), sb.describe())
                self.assertEqual(sb.texts(), WAIT_LINES + [f"Found {passed}"], sb.describe())
                sb.stop_and_check(start)

    def test_both_wanted_only_link1_ever_up(self):
        # Three 5-second pauses, then the start with link 1 alone.
        sb = Sandbox(self, settings=BOTH, links=("ppp0", None))
        start = sb.wait_worker_start(timeout=40)
        waiting = sb.wait_log("Waiting for interfaces")
        self.assertTrue(12 < start.time - waiting.time < 25, sb.describe())
        self.assertEqual(start.argv, client_argv("10.9.8.7", links=["ppp0"]), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0"], sb.describe())
        probes = link_calls(sb, 1, before=start.time - 1)
        self.assertEqual(len(probes), 3, f"probes at {[round(sb.since(t), 2) for t in probes]}\n{sb.describe()}")
        assert_spaced(self, sb, probes, 4.0, 7.5, "probes")
        sb.stop_and_check(start)

    def test_wanted_link_comes_up_late(self):
        # Neither link up: a probe every second, without limit, until the
        # wanted one has a name.
        sb = Sandbox(self, settings=LINK1_ONLY, links=(None, None))
        sb.wait_log("Waiting for interfaces")
        time.sleep(3.5)
        self.assertEqual(sb.starts(), [], sb.describe())
        probes = link_calls(sb, 1)
        self.assertGreaterEqual(len(probes), 3, sb.describe())
        assert_spaced(self, sb, probes, 0.5, 2.0, "probes")
        up = time.monotonic()
        sb.set_link(1, "ppp0")
        start = sb.wait_worker_start()
        self.assertLess(start.time - up, 2.5, sb.describe())
        self.assertEqual(start.argv, client_argv("10.9.8.7", links=["ppp0"]), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0"], sb.describe())
        sb.stop_and_check(start)

    def test_only_link2_wanted(self):
        # Link 1 is up all along but not used: the wait goes on for link 2;
        # both are logged when it ends, only link 2 is passed.
        sb = Sandbox(self, settings=LINK2_ONLY, links=("ppp0", None))
        sb.wait_log("Waiting for interfaces")
        time.sleep(2.5)
        self.assertEqual(sb.starts(), [], sb.describe())
        sb.set_link(2, "ppp1")
        start = sb.wait_worker_start()
        self.assertEqual(start.argv, client_argv("10.9.8.7", links=["ppp1"]), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0", "Found ppp1"], sb.describe())
        sb.stop_and_check(start)

    def test_neither_flag_waits_for_both(self):
        sb = Sandbox(self, settings=NEITHER, links=("ppp0", None))
        sb.wait_log("Waiting for interfaces")
        time.sleep(3.5)
        self.assertEqual(sb.starts(), [], sb.describe())
        assert_spaced(self, sb, link_calls(sb, 1), 0.5, 2.0, "probes")
        sb.set_link(2, "ppp1")
        start = sb.wait_worker_start()
        self.assertEqual(start.argv, client_argv("10.9.8.7"), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0", "Found ppp1"], sb.describe())
        sb.stop_and_check(start)


class StopWhileWaiting(unittest.TestCase):

    def test_stop_while_no_link_is_up(self):
        # In the one-second phase and in a five-second pause of the countdown:
        # the daemon exits at once, and no worker ever starts.
        rows = [
            ("no link up", LINK1_ONLY, (None, None)),
            ("one of two up, counting down", BOTH, ("ppp0", None)),
        ]
        for what, settings, links in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, links=links)
                sb.wait_log("Waiting for interfaces")
                time.sleep(2)
                status, took = sb.stop_timed()
                self.assertEqual(status, 0, sb.describe())
                self.assertLess(took, 1.5, f"the wait did not end at once\n{sb.describe()}")
                found = [f"Found {name}" for name in links if name]
                self.assertIn(sb.texts(), [WAIT_LINES, WAIT_LINES + found], sb.describe())
                self.assertEqual(sb.starts(), [], sb.describe())
                sb.check_log_lines()
                sb.check_nothing_left()


class AwkwardStatusTool(unittest.TestCase):

    def test_status_tool_hangs(self):
        # The first call hangs; the daemon ends it after its time limit, takes
        # it as no answer, asks again and starts the worker. The hung command
        # does not outlive that.
        sb = Sandbox(self, settings=LINK1_ONLY, links=("ppp0", None), start=False)
        sb.set_status_delay(1000)
        sb.start()
        sb.wait_until(lambda: sb.status_calls(), 10, "the first status call")
        sb.set_status_delay(None)
        start = sb.wait_worker_start(timeout=40)
        waiting = sb.wait_log("Waiting for interfaces")
        self.assertTrue(8 < start.time - waiting.time < 25, sb.describe())
        self.assertEqual(start.argv, client_argv("10.9.8.7", links=["ppp0"]), sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES + ["Found ppp0"], sb.describe())
        lingering = [pid for pid in sb.namespace_pids() if pid not in (sb.pid, start.pid) and process_age(pid) > 5]
        self.assertEqual(lingering, [], f"old processes beside the daemon and the worker\n{sb.describe()}")
        sb.stop_and_check(start)

    def test_stop_during_a_hung_status_call(self):
        sb = Sandbox(self, settings=LINK1_ONLY, links=("ppp0", None), start=False)
        sb.set_status_delay(1000)
        sb.start()
        sb.wait_until(lambda: sb.status_calls(), 10, "the first status call")
        time.sleep(1)
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=30), 0, sb.describe())
        self.assertEqual(sb.starts(), [], sb.describe())
        sb.check_nothing_left()

    def test_status_tool_missing(self):
        # The shell finds no tool and prints nothing: both links count as
        # down, and the wait goes on until the stop.
        sb = Sandbox(self, settings=LINK1_ONLY, links=("ppp0", "ppp1"), status=None)
        sb.wait_log("Waiting for interfaces")
        time.sleep(3)
        self.assertEqual(sb.starts(), [], sb.describe())
        status, took = sb.stop_timed()
        self.assertEqual(status, 0, sb.describe())
        self.assertLess(took, 1.5, sb.describe())
        self.assertEqual(sb.texts(), WAIT_LINES, sb.describe())
        sb.check_nothing_left()


if __name__ == "__main__":
    unittest.main()
