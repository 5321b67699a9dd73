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
# - status tools that are missing, hang, or hang while a stop comes:
#   tests/reliability/test_bad_status_tools.py, in the startup wait and in
#   the watcher alike.
"""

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

    def test_wait_goes_on_until_the_wanted_links_are_up(self):
        # Until every wanted link has a name: a probe every second, without
        # limit and without the settling countdown (one link of two up with
        # both wanted is another row: test_both_wanted_only_link1_ever_up).
        # Then the start follows at once; "Found" is logged for every link
        # with a name, only the wanted ones are passed.
        rows = [
            ("link 1 wanted, neither up", LINK1_ONLY, (None, None), (1, "ppp0"), ["ppp0"], ["ppp0"]),
            ("only link 2 wanted, link 1 up all along", LINK2_ONLY, ("ppp0", None), (2, "ppp1"), ["ppp1"],
             ["ppp0", "ppp1"]),
            ("neither flag: both waited for, neither passed", NEITHER, ("ppp0", None), (2, "ppp1"), [],
             ["ppp0", "ppp1"]),
        ]
        # The rows wait out the same seconds, so they run side by side.
        runs = [(row, Sandbox(self, settings=row[1], links=row[2])) for row in rows]
        for _row, sb in runs:
            sb.wait_log("Waiting for interfaces")
        time.sleep(3.5)
        ups = []
        for (what, _settings, _links, (link, name), _passed, _found), sb in runs:
            with self.subTest(what):
                self.assertEqual(sb.starts(), [], sb.describe())
                probes = link_calls(sb, 1)
                self.assertGreaterEqual(len(probes), 3, sb.describe())
                assert_spaced(self, sb, probes, 0.5, 2.0, "probes")
            ups.append(time.monotonic())
            sb.set_link(link, name)
        for ((what, _settings, _links, _up, passed, found), sb), up in zip(runs, ups):
            with self.subTest(what):
                start = sb.wait_worker_start()
                self.assertLess(start.time - up, 2.5, sb.describe())
                self.assertEqual(start.argv, client_argv("10.9.8.7", links=passed), sb.describe())
                self.assertEqual(sb.texts(), WAIT_LINES + [f"Found {n}" for n in found], sb.describe())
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


if __name__ == "__main__":
    unittest.main()
