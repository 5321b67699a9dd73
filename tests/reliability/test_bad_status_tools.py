"""Fault injection: status tools that misbehave, asked by the startup wait
(main thread) and by the watcher. The tool is bad-status beside this file;
the test switches it between misbehaving and the project's stand-in while the
daemon runs.

Each misbehaviour is tried in both places in one daemon run: from the start
(the startup wait probes it), then good until the worker runs, then bad again
(the watcher probes it), then an orderly stop. All along, a sampler checks
that no probe leaves anything behind: no process in the daemon's namespace
lives longer than one probe may (10 s for a tool that never ends), the daemon
never holds more descriptors than its own plus one probe's, and it has its
main thread and at most one watcher. Where the misbehaving tool still names
the link, a rename during the watcher phase must restart the worker with the
new name; where it does not, the worker must be left alone.

# not tested:
# - a status tool that leaves a process behind in a session or process group
#   of its own: the probe ends the tool's process group, and what has left it
#   is out of the daemon's reach (and would fail the sampler here). That it no
#   longer holds the probe up once the tool has ended is a unit test of the
#   probe (HelperOutsideTheGroupHoldingTheOutput).
# - garbage that the filter turns into a plausible interface name: that is a
#   rename like any other.
"""

import os
import signal
import time
import unittest

from watch_support import (RENAME_LINES, LINK1_CLIENT, ProcessWatch, Sandbox, client_argv, ctest_timeout, slow,
                           startup_lines, state_file, stop_lines, watch_env)

BAD_STATUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bad-status")

# The probe's time limit, and what the sampler allows a probe process on top.
PROBE_LIMIT_SECONDS = 10
MARGIN_SECONDS = 5


def bad_calls(sb):
    try:
        with open(os.path.join(sb.state_dir, "bad-calls")) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


class BadStatusTools(unittest.TestCase):

    def check_tool(self, mode, names_link, never_ends=False):
        """names_link: the tool still gives the link's name, so the start
        goes ahead with it and a rename is seen. never_ends: each of its
        calls runs into the probe's time limit."""
        calls_timeout = 45 if never_ends else 15
        # Calls to see in each phase: two when each takes the time limit
        # (the first has then been ended), more when they are quick.
        calls_per_phase = 2 if never_ends else 4
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), status=BAD_STATUS, worker_env=watch_env(),
                     start=False)
        state_file(sb, "mode", mode + "\n")
        sb.start()
        watch = ProcessWatch(sb, PROBE_LIMIT_SECONDS + MARGIN_SECONDS if never_ends else MARGIN_SECONDS)

        # The startup wait asks the bad tool.
        if names_link:
            first = sb.wait_worker_start(timeout=30)
        else:
            sb.wait_until(lambda: bad_calls(sb) >= calls_per_phase, calls_timeout, "calls of the bad tool")
            self.assertEqual(sb.starts(), [], sb.describe())
            state_file(sb, "mode", "good\n")
            first = sb.wait_worker_start(timeout=calls_timeout)
        self.assertEqual(first.argv, client_argv(["ppp0"]), sb.describe())

        # The watcher asks it.
        state_file(sb, "mode", mode + "\n")
        seen = bad_calls(sb)
        sb.wait_until(lambda: bad_calls(sb) >= seen + calls_per_phase, calls_timeout, "the watcher's bad calls")
        if names_link:
            sb.set_link(1, "ppp1")
            last = sb.wait_worker_start(2, timeout=20)
            self.assertEqual(last.argv, client_argv(["ppp1"]), sb.describe())
            expected = (startup_lines("ppp0") + RENAME_LINES[1] + ["loadbalance terminated"] + startup_lines("ppp1"))
        else:
            self.assertEqual(sb.worker_signals(first.pid), [], sb.describe())
            last = first
            expected = startup_lines() + ["Found ppp0"]

        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=30), 0, sb.describe())
        watch.check(self)
        self.assertEqual(sb.texts(), expected + stop_lines(last.pid), sb.describe())
        sb.check_log_lines()

    def test_garbage(self):
        self.check_tool("garbage", names_link=False)

    def test_one_megabyte_of_output(self):
        self.check_tool("flood", names_link=True)

    def test_line_of_ten_thousand_characters(self):
        self.check_tool("long-line", names_link=False)

    def test_no_line_end(self):
        self.check_tool("no-line-end", names_link=True)

    def test_exits_non_zero(self):
        self.check_tool("fail", names_link=True)

    def test_cannot_be_run(self):
        self.check_tool("not-found", names_link=False)

    @slow
    @ctest_timeout(400)
    def test_hangs(self):
        self.check_tool("hang", names_link=False, never_ends=True)

    def test_answer_printed_after_the_tool_has_ended(self):
        # The tool ends at once; a child it left in its process group gives
        # the answer later. The output is read to its end, so that answer
        # counts, as it did through the shell's pipeline.
        self.check_tool("late-answer", names_link=True)

    def test_leaves_a_process_holding_its_output(self):
        # The tool itself has ended and its answer has been read: that is the
        # answer, and the group kill ends what it left holding the pipe.
        self.check_tool("hold-output", names_link=True)

    def test_missing(self):
        # No /usr/bin/status at all: an empty answer, as the shell's pipeline
        # gave; the wait goes on without end, and a stop still ends the daemon.
        sb = Sandbox(self, settings=LINK1_CLIENT, status=None)
        watch = ProcessWatch(sb, MARGIN_SECONDS)
        sb.wait_log("Waiting for interfaces")
        time.sleep(4)
        self.assertEqual(sb.starts(), [], sb.describe())
        status, took = sb.stop_timed()
        self.assertEqual(status, 0, sb.describe())
        self.assertLess(took, 1.5, f"the wait did not end at once\n{sb.describe()}")
        watch.check(self)
        self.assertEqual(sb.texts(), startup_lines(), sb.describe())
        self.assertEqual(sb.starts(), [], sb.describe())
        sb.check_nothing_left()

    @ctest_timeout(120)
    def test_stop_while_a_startup_probe_hangs(self):
        # A stop abandons the hung probe rather than waiting out its limit.
        sb = Sandbox(self, settings=LINK1_CLIENT, status=BAD_STATUS, worker_env=watch_env(), start=False)
        state_file(sb, "mode", "hang\n")
        sb.start()
        sb.wait_until(lambda: bad_calls(sb) >= 1, 10, "a hung call")
        time.sleep(0.5)
        status, took = sb.stop_timed()
        self.assertEqual(status, 0, sb.describe())
        self.assertLess(took, PROBE_LIMIT_SECONDS / 2,
                        f"the stop waited for the hung probe\n{sb.describe()}")
        self.assertEqual(sb.texts(), startup_lines(), sb.describe())
        self.assertEqual(sb.starts(), [], sb.describe())
        sb.check_nothing_left()


if __name__ == "__main__":
    unittest.main()
