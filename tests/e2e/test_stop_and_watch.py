"""End to end: stopping and watching in every phase. The watcher goes on
after a stop; a stop ends a probe of the startup wait at once, with or
without pidfds; a worker never outlives its daemon; a logger that stops
reading holds nothing up; a starter that leaves the stop signals blocked
cannot make the daemon unstoppable.

# not tested here:
# - a stop that lands between the spawn of a status command and the probe's
#   first wait: the window is a fraction of a millisecond from outside; the
#   probe's unit tests latch the stop before the call instead, with and
#   without pidfds (no_pidfd.probe_and_stop).
# - a watcher pass abandoned by its cancel request and a status command that
#   cannot be started, compared against an earlier run's names: the watcher
#   loop's unit table (WatchLoop) drives both.
# - a logger that restarts or appears late, and one that takes only streams:
#   the bind mount of the fixture's socket pins one socket for the whole run,
#   so the sender's unit tests (LogConnection) cover them.
# - the watcher's signal through a pidfd against one through a pid that was
#   freed meanwhile: the window cannot be hit from outside. The unit tests
#   show that the worker is reaped only after its watcher has been joined
#   (SupervisionLoopCase) and that the watcher without pidfds looks at its
#   end request right before it signals (WatcherWithoutPidfds).
"""

import os
import shlex
import signal
import socket
import time
import unittest

import sandbox_fixture
from sandbox_fixture import Sandbox, settings_text
from watch_support import (LINK1_CLIENT, RENAME_LINES, WATCH_STATUS, client_argv, ctest_timeout,
                           mask_recording_worker, namespace_processes, no_pidfd_env, script, startup_lines,
                           state_file, wait_probe_passes, wait_status_call, watch_env)

SLAVE = settings_text(MODE=0, SLAVEID=3)


def stall_logger(sb):
    """Stops the logger reading and fills its queue, so that the next line
    the daemon sends finds no room."""
    sb.stall_log()
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.setblocking(False)
    try:
        for _ in range(100000):
            try:
                filler.sendto(b"filler", sb.socket_path)
            except BlockingIOError:
                return
        sb.fail("the logger's queue never filled")
    finally:
        filler.close()


class StopAndWatch(unittest.TestCase):

    def watched(self, **options):
        return Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), status=WATCH_STATUS,
                       worker_env=watch_env(options.pop("worker_env", None)), **options)

    def test_rename_after_stop_is_acted_on(self):
        # The worker takes its time to end after the stop; the watcher still
        # probes once a second meanwhile and acts on a rename.
        sb = self.watched(worker_env={"LOADBALANCE_TERM_GRACE_MS": "15000"})
        start = sb.wait_worker_start()
        sb.wait_log("Found ppp0")
        sb.send(signal.SIGTERM)
        stopped = sb.wait_log(f"sending SIGTERM to loadbalance({start.pid}) due to signal 15")
        # A whole pass made after the stop, so that the rename can only be
        # seen by a probe that began after it.
        wait_probe_passes(sb, stopped.time, passes=1)
        sb.set_link(1, "ppp1")
        change = sb.wait_log(RENAME_LINES[1][0], timeout=10)
        sb.wait_log(RENAME_LINES[1][1], timeout=10)
        self.assertEqual(sb.wait_exit(timeout=40), 0, sb.describe())
        texts = sb.texts()
        self.assertEqual(texts[:4], startup_lines("ppp0"), sb.describe())
        self.assertEqual(texts.count(RENAME_LINES[1][0]), 1, sb.describe())
        self.assertEqual(texts[-1], "loadbalance terminated", sb.describe())
        self.assertEqual(len(sb.starts()), 1, sb.describe())
        # The watcher's SIGTERM came after the change line, beside the
        # supervisor's one a second.
        self.assertTrue(any(e.time >= change.time for e in sb.worker_signals(start.pid)), sb.describe())
        sb.check_log_lines()
        sb.check_nothing_left()

    def test_stop_ends_a_lingering_startup_probe(self):
        # The status command has given its line but not ended: the startup
        # wait's probe waits for its end (without pidfds by looking every
        # 10 ms). A stop then ends the probe and the daemon at once, not at
        # the probe's 10 s limit (the lingering lasts 60 s).
        for pidfds in (True, False):
            with self.subTest(pidfds=pidfds):
                sb = self.watched(worker_env=None if pidfds else no_pidfd_env(), start=False)
                state_file(sb, "linger", "60\n")
                sb.start()
                since = sb.started
                call = wait_status_call(sb, since, link=1)
                sb.wait_log("Waiting for interfaces")
                time.sleep(0.5)  # past the answer, into the wait for the end
                sent = time.monotonic()
                sb.send(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
                self.assertLess(sb.exit_time, call + 8,
                                f"the stop waited for the probe (sent {sb.since(sent):.3f})\n{sb.describe()}")
                self.assertEqual(sb.texts(), startup_lines()[:3], sb.describe())
                self.assertEqual(sb.starts(), [], sb.describe())
                sb.check_nothing_left()

    def test_worker_does_not_outlive_a_killed_daemon(self):
        # A respawning starter (procd, BusyBox init) runs the daemon again
        # once it has died: the old worker has had its SIGTERM from the dying
        # daemon and ended, and the new daemon's worker is the only one.
        for sig in (signal.SIGKILL, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sb = Sandbox(self, settings=SLAVE, start=False)
                daemon = shlex.join(sandbox_fixture.daemon_command())
                respawn = script(sb, "respawn", f"#!/bin/sh\n{daemon}\nexec {daemon}\n")
                sb.start([respawn])
                first = sb.wait_worker_start()
                first_daemon = sb.wait_log("starting quorLink").pid
                self.assertNotEqual(first_daemon, sb.pid, sb.describe())
                os.kill(first_daemon, sig)
                got = sb.wait_until(lambda: next((e for e in sb.worker_signals(first.pid) if e.signal == 15), None),
                                    10, "the first worker's SIGTERM")
                self.assertEqual(got.sender, first_daemon, sb.describe())
                sb.wait_worker_exit(first.pid)
                second = sb.wait_worker_start(2)

                def only_second():
                    live = [pid for pid, comm, state in namespace_processes(sb)
                            if comm == "loadbalance" and state != "Z"]
                    return live == [second.pid]
                sb.wait_until(only_second, 10, "the second worker alone")
                sb.send(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(), 0, sb.describe())
                self.assertEqual(len(sb.starts()), 2, sb.describe())
                sb.check_nothing_left()

    def test_stalled_logger_holds_up_nothing(self):
        # A logger that is alive but reads nothing: lines it cannot take are
        # dropped, and the worker gets its SIGTERM at once, from a stop and
        # from the watcher after a rename.
        for case in ("stop", "rename"):
            with self.subTest(case=case):
                sb = self.watched()
                start = sb.wait_worker_start()
                sb.wait_log("Found ppp0")
                stall_logger(sb)
                if case == "stop":
                    sb.send(signal.SIGTERM)
                else:
                    sb.set_link(1, "ppp1")
                got = sb.wait_until(lambda: next((e for e in sb.worker_signals(start.pid) if e.signal == 15), None),
                                    10, "the worker's SIGTERM")
                self.assertEqual(got.sender, sb.pid, sb.describe())
                if case == "rename":
                    # Restarted with the new name while the logger still
                    # reads nothing.
                    second = sb.wait_worker_start(2, timeout=20)
                    self.assertEqual(second.argv, client_argv(["ppp1"]), sb.describe())
                    sb.send(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
                sb.stall_log(False)
                sb.check_nothing_left()

    def test_stop_signals_blocked_by_the_starter(self):
        # A starter built on signalfd or sigwait hands the daemon SIGINT,
        # SIGTERM and SIGQUIT blocked (and here SIGUSR1 too). The daemon lets
        # the three in, so a stop still works, and its worker inherits them
        # unblocked; SIGUSR1 stays blocked as it was given.
        sb = Sandbox(self, settings=SLAVE, start=False)
        starter = script(sb, "blocked-starter", f"""#!/usr/bin/env python3
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1}})
os.execv({sandbox_fixture.daemon_command()[0]!r}, {sandbox_fixture.daemon_command()!r})
""")
        mask_file = mask_recording_worker(sb, sandbox_fixture.paths["worker"])
        sb.start([starter])
        start = sb.wait_worker_start()
        sb.wait_until(lambda: os.path.exists(mask_file), 10, "the worker's mask")
        with open(mask_file) as f:
            blocked = int(f.read().split()[1], 16)
        bit = lambda sig: 1 << (int(sig) - 1)  # noqa: E731
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            self.assertFalse(blocked & bit(sig), f"the worker inherited {sig.name} blocked: {blocked:#x}")
        self.assertTrue(blocked & bit(signal.SIGUSR1), f"SIGUSR1 was unblocked: {blocked:#x}")
        sb.stop_and_check(start)

    def test_stop_pending_from_the_starter(self):
        # A starter that blocks the stop signals gets a SIGTERM before it
        # execs the daemon: the signal is pending when the daemon lets the
        # three in, and must be taken by its handler as a stop (exit 0,
        # nothing started), not end it by the default action (143).
        sb = Sandbox(self, settings=SLAVE, start=False)
        starter = script(sb, "pending-starter", f"""#!/usr/bin/env python3
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT, signal.SIGTERM, signal.SIGQUIT}})
os.kill(os.getpid(), signal.SIGTERM)
os.execv({sandbox_fixture.daemon_command()[0]!r}, {sandbox_fixture.daemon_command()!r})
""")
        sb.start([starter])
        self.assertEqual(sb.wait_exit(), 0, sb.describe())
        self.assertEqual(sb.starts(), [], sb.describe())
        self.assertEqual(sb.texts(), [], sb.describe())
        sb.check_nothing_left()


if __name__ == "__main__":
    unittest.main()
