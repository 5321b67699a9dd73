"""End to end: the supervision loop, the worker's command lines, the stop.

# not tested:
# - a stop signal latched while a slave-mode worker is being launched, or
#   just before a pause: the windows are far too short to hit from outside;
#   the exploration over the fake system calls (unit label, LoopExploration)
#   delivers a stop after every single call of the loop instead. (A stop while the
#   settings are read is in tests/reliability, with a FIFO as the file.)
# - a failed vfork (no child can be created): it would take a process limit
#   on the daemon's user that other tests running at the same time share.
# - that the worker inherits the daemon's descriptors, environment and signal
#   mask unchanged (the environment is seen to pass, through the stand-in's
#   knobs; the rest is not looked at).
# - the settings reader's many edge cases: the unit tests drive it with a
#   table; here a few rows check that the real file at the real path is read.
# - the sandbox's own run as a normal user (in a user namespace): these tests
#   run as root only.
# - the link watcher: tests/watch.
# - a worker that cannot be executed (missing, no executable bit, not a
#   program): tests/reliability/test_bad_workers.py, with the other bad workers.
"""

import os
import signal
import time
import unittest

from sandbox_fixture import WORKER, Sandbox, client_argv, settings_text


def proc_stat(pid):
    """(state, ppid, pgrp, session) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[1]), int(fields[2]), int(fields[3])


class CommandLines(unittest.TestCase):
    """The worker's exact command line for a table of settings files."""

    def test_slave_command_lines(self):
        rows = [
            ("slave id 7", settings_text(MODE=0, SLAVEID=7), "7"),
            ("no settings file", None, "0"),
            ("mode 1 is slave mode, link flags ignored", settings_text(MODE=1, SLAVEID=3, USE_1ST=1), "3"),
            ("a three-digit id is passed in full", settings_text(MODE=3, SLAVEID=123), "123"),
            ("quoted, lower-case key, CR LF", 'mod_quorlink_slaveid="42"\r\nMOD_QUORLINK_MODE=5\r\n', "42"),
        ]
        for what, settings, slave_id in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings)
                start = sb.wait_worker_start()
                self.assertEqual(start.argv, [WORKER, "slave", slave_id], sb.describe())
                self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance"], sb.describe())
                self.assertEqual(sb.status_calls(), [], "slave mode asked the status tool")
                sb.stop_and_check(start)

    def test_client_command_lines(self):
        # Link names in the status tool, the settings, the expected worker
        # command line. The link arguments are the names of the links whose
        # use flag is set; "Found" is logged for every link with a name.
        rows = [
            ("link 1 used, two slaves", ("ppp0", "ppp1"),
             settings_text(MODE=2, ISERVERIP="10.0.0.1", USERNAME="u", PASSWORD="p", USE_1ST=1, SLAVES=2),
             client_argv("10.0.0.1", "u", "p", ["ppp0"], 2)),
            ("both links, 19 slaves, external modem", ("ppp0", "ppp1"),
             settings_text(MODE=2, ISERVERIP="srv", USE_1ST=1, USE_2ND=1, SLAVES=19, NONVARNO=1),
             client_argv("srv", links=["ppp0", "ppp1"], slaves=19, extmodem=True)),
            ("more than 19 slaves are clamped to 19", ("ppp0", "ppp1"),
             settings_text(MODE=2, USE_1ST=1, SLAVES=4294967295),
             client_argv(links=["ppp0"], slaves=19)),
            ("neither use flag: both waited for, neither passed", ("ppp0", "ppp1"),
             settings_text(MODE=2, SLAVES=1),
             client_argv(slaves=1)),
            ("only link 2 used and up", (None, "ppp1"),
             settings_text(MODE=2, USE_2ND=1),
             client_argv(links=["ppp1"])),
            ("empty texts stay empty arguments", ("ppp0", None),
             settings_text(MODE=2, USE_1ST=1, ISERVERIP='""'),
             client_argv(links=["ppp0"])),
            ("quoted values, inner blanks and quotes, lower-case keys, CR LF", ("ppp0", "ppp1"),
             'mod_quorlink_mode="2"\r\nMOD_QUORLINK_ISERVERIP="192.0.2.1"\r\n'
             'MOD_QUORLINK_USERNAME=user name\r\nMOD_QUORLINK_PASSWORD="pa"ss" trailing\r\nMOD_QUORLINK_USE_1ST=1\r\n',
             client_argv("192.0.2.1", "user name", 'pa"ss', ["ppp0"])),
        ]
        for what, links, settings, argv in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, links=links)
                start = sb.wait_worker_start()
                self.assertEqual(start.argv, argv, sb.describe())
                found = [f"Found {name}" for name in links if name]
                self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance", "Waiting for interfaces"]
                                 + found, sb.describe())
                sb.stop_and_check(start)


class Stop(unittest.TestCase):

    def test_stop_repeats_sigterm_each_second(self):
        # A worker that ignores SIGTERM for 2.5 s gets one every second, each
        # with its log line, until it ends.
        sb = Sandbox(self, settings=settings_text(SLAVEID=1), worker_env={"LOADBALANCE_TERM_GRACE_MS": "2500"})
        start = sb.wait_worker_start()
        time.sleep(0.5)
        stop_sent = time.monotonic()
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())

        line = f"sending SIGTERM to loadbalance({start.pid}) due to signal 15"
        sends = [entry.time for entry in sb.log_lines() if entry.text == line]
        received = [e for e in sb.worker_signals(start.pid) if e.signal == signal.SIGTERM]
        self.assertGreaterEqual(len(sends), 3, sb.describe())
        self.assertEqual(len(received), len(sends), sb.describe())
        self.assertTrue(all(e.sender == sb.pid for e in received), sb.describe())
        self.assertEqual([e.ignored for e in received], [True] * (len(received) - 1) + [False], sb.describe())
        self.assertLess(sends[0] - stop_sent, 1.5, sb.describe())
        for earlier, later in zip(sends, sends[1:]):
            self.assertTrue(0.5 < later - earlier < 2.0, f"SIGTERMs {later - earlier:.2f} s apart\n{sb.describe()}")
        self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance"] + [line] * len(sends)
                         + ["loadbalance terminated"], sb.describe())
        sb.check_log_lines()

    def test_each_further_stop_signal_has_its_sigterm_at_once(self):
        # A worker that ignores SIGTERM for 2.5 s: SIGTERM, then SIGINT a
        # tenth of a second after the first SIGTERM line. The second signal
        # cuts the one-second wait short: its SIGTERM follows at once (a wait
        # that ran on would put it 0.9 s later), still naming signal 15, and
        # the cadence goes on from there.
        sb = Sandbox(self, settings=settings_text(SLAVEID=1), worker_env={"LOADBALANCE_TERM_GRACE_MS": "2500"})
        start = sb.wait_worker_start()
        line = f"sending SIGTERM to loadbalance({start.pid}) due to signal 15"
        sb.send(signal.SIGTERM)
        sb.wait_log(line)
        time.sleep(0.1)
        second = time.monotonic()
        sb.send(signal.SIGINT)
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
        sends = [entry.time for entry in sb.log_lines() if entry.text == line]
        after = [t for t in sends if t > second]
        self.assertGreaterEqual(len(after), 2, sb.describe())
        self.assertLess(after[0] - second, 0.5, f"the second signal's SIGTERM came {after[0] - second:.2f} s late\n"
                        f"{sb.describe()}")
        self.assertGreater(after[1] - after[0], 0.5, f"the cadence did not go on from the second SIGTERM\n"
                           f"{sb.describe()}")
        received = [e for e in sb.worker_signals(start.pid) if e.signal == signal.SIGTERM]
        self.assertEqual(len(received), len(sends), sb.describe())
        self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance"] + [line] * len(sends)
                         + ["loadbalance terminated"], sb.describe())

    def test_first_stop_signal_wins(self):
        rows = [
            (signal.SIGINT,),
            (signal.SIGQUIT,),
            (signal.SIGINT, signal.SIGTERM),
            (signal.SIGQUIT, signal.SIGINT, signal.SIGTERM),
        ]
        for signals in rows:
            with self.subTest(signals=[s.name for s in signals]):
                sb = Sandbox(self, settings=settings_text(SLAVEID=2), worker_env={"LOADBALANCE_TERM_GRACE_MS": "1500"})
                start = sb.wait_worker_start()
                for sig in signals:
                    sb.send(sig)
                    time.sleep(0.3)
                self.assertEqual(sb.wait_exit(), 0, sb.describe())
                sends = [t for t in sb.texts() if t.startswith("sending SIGTERM")]
                self.assertGreaterEqual(len(sends), 2, sb.describe())
                expected = f"sending SIGTERM to loadbalance({start.pid}) due to signal {int(signals[0])}"
                self.assertEqual(sends, [expected] * len(sends), sb.describe())
                self.assertEqual(sb.texts()[-1], "loadbalance terminated", sb.describe())


class Restart(unittest.TestCase):

    def test_restart_three_seconds_after_worker_ends(self):
        sb = Sandbox(self, settings=settings_text(SLAVEID=5), worker_env={"LOADBALANCE_EXIT_AFTER_MS": "300"})
        sb.wait_worker_start(3, timeout=20)
        starts = sb.starts()[:3]
        self.assertEqual(len({s.pid for s in starts}), 3, sb.describe())
        self.assertTrue(all(s.argv == [WORKER, "slave", "5"] for s in starts), sb.describe())
        for start, following in zip(starts, starts[1:]):
            ended = sb.wait_worker_exit(start.pid)
            gap = following.time - ended.time
            self.assertTrue(2.5 < gap < 5.0, f"restarted {gap:.2f} s after the end\n{sb.describe()}")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        cycle = ["starting quorLink", "Starting loadbalance", "loadbalance terminated"]
        self.assertEqual(sb.texts()[:6], cycle * 2, sb.describe())
        sb.check_log_lines()

    def test_stop_during_restart_pause(self):
        sb = Sandbox(self, settings=settings_text(SLAVEID=5), worker_env={"LOADBALANCE_EXIT_AFTER_MS": "300"})
        sb.wait_log("loadbalance terminated")
        time.sleep(0.5)
        status, took = sb.stop_timed()
        self.assertEqual(status, 0, sb.describe())
        # 2.5 s of the pause were left; a stop that waited them out ends later.
        self.assertLess(took, 1.5, f"the pause was not cut short\n{sb.describe()}")
        self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance", "loadbalance terminated"],
                         sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())


class Process(unittest.TestCase):

    def test_own_session_and_direct_child(self):
        for mode in ("slave", "client"):
            with self.subTest(mode):
                settings = settings_text(MODE=2 if mode == "client" else 0, USE_1ST=1)
                sb = Sandbox(self, settings=settings)
                start = sb.wait_worker_start()
                _state, _ppid, pgrp, session = proc_stat(sb.pid)
                self.assertEqual((session, pgrp), (sb.pid, sb.pid), "the daemon is not a session leader")
                _state, parent, _pgrp, worker_session = proc_stat(start.pid)
                self.assertEqual(parent, sb.pid, "the worker is not the daemon's own child")
                self.assertEqual(worker_session, sb.pid, "the worker left the daemon's session")
                # The daemon was started with 0, 1 and 2 alone; its own
                # descriptors (the log socket, pipes, ...) stay out of the worker.
                fds = {int(fd): os.readlink(f"/proc/{start.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{start.pid}/fd")}
                self.assertEqual(sorted(fds), [0, 1, 2], f"the worker inherited {fds}")
                sb.stop_and_check(start)

    def test_nothing_outside_the_namespace(self):
        fixed = ["/dev/log", "/usr/bin/status", "/opt/quorLink", "/opt/status-standin"]
        with open("/proc/self/mountinfo") as f:
            mounts_before = f.read()
        sb = Sandbox(self, settings=settings_text(SLAVEID=1))
        start = sb.wait_worker_start()
        for path in fixed:
            self.assertFalse(os.path.lexists(path), f"{path} is visible outside the namespace")
        self.assertEqual(sorted(sb.namespace_pids()), sorted([sb.pid, start.pid]), sb.describe())
        sb.stop_and_check(start)
        for path in fixed:
            self.assertFalse(os.path.lexists(path), f"{path} was left behind")
        with open("/proc/self/mountinfo") as f:
            self.assertEqual(f.read(), mounts_before, "the host's mounts changed")
        self.assertFalse(os.path.exists(f"/proc/{start.pid}"), "the worker outlived the daemon")


if __name__ == "__main__":
    unittest.main()
