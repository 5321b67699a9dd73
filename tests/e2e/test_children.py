"""End to end: what the daemon's children get from it, and what is left of
them when it dies. A worker that is a script without "#!" gets its whole
command line through /bin/sh. The worker and the status tool are started by
the same code: both start with the signal mask the daemon was given (the
stop signals let in), whichever thread starts them and whatever it blocks
for its own sake; both inherit the signals the starter ignored, SIGCHLD included, and the
daemon still probes at its cadence then; a status tool still running when the
daemon dies (SIGKILL, or a SIGHUP it does not catch) is ended with it, from
the startup wait (main thread) as from the watcher; and the main thread sleeps
through the watcher's probes, and a quiet slave-mode daemon through
everything, with pidfds and without.

# not tested here:
# - a stop signal that reaches a child between its start and its exec, while
#   its handler is being reset: the window is far too short to aim at.
# - a daemon that dies between the child's start and its parent-death
#   signal being set: the same.
# - the inheritance of an ignored SIGCHLD under an emulator (qemu-user),
#   which does not keep a signal ignored in a program it execs.
"""

import os
import shlex
import signal
import sys
import time
import unittest

import sandbox_fixture
from sandbox_fixture import WORKER, Sandbox, settings_text
from watch_support import (LINK1_CLIENT, RENAME_LINES, client_argv, mask_recording_worker, no_pidfd_env, script,
                           startup_lines, state_file, stop_lines, wait_probe_passes, watch_env)

BAD_STATUS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "reliability", "bad-status")


def bit(sig):
    return 1 << (int(sig) - 1)


def signals_ignored(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)


def signals_caught(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("SigCgt:")).split()[1], 16)


def voluntary_switches(pid):
    """How often the daemon's main thread has gone to sleep: one more for
    every time something woke it."""
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("voluntary_ctxt_switches:")).split()[1])


def status_masks(path):
    """The (SigBlk, SigIgn) of every status call recorded by the
    mask-recording tool, in order."""
    try:
        with open(path) as f:
            return [tuple(int(word, 16) for word in line.split()) for line in f]
    except FileNotFoundError:
        return []


def mask_recording_status(sb, masks):
    """A status tool that appends its SigBlk and SigIgn to masks, then runs
    the stand-in. Python, not sh: dash clears the mask it was given when it
    starts."""
    return script(sb, "mask-status", f"""#!/usr/bin/env python3
import os, sys
with open("/proc/self/status") as f:
    fields = dict(line.split(":", 1) for line in f)
with open({masks!r}, "a") as f:
    f.write(fields["SigBlk"].strip() + " " + fields["SigIgn"].strip() + "\\n")
os.execv(os.environ["QUORLINK_TEST_STANDIN_STATUS"], sys.argv)
""")


def process_ended(pid):
    """True once pid is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return text[text.rindex(")") + 2] == "Z"


def hung_call_pids(sb):
    """The pids of the bad status tool's hung calls so far."""
    try:
        with open(os.path.join(sb.state_dir, "bad-calls")) as f:
            return [int(line.split()[2]) for line in f if line.startswith("hang ")]
    except FileNotFoundError:
        return []


class Children(unittest.TestCase):

    def test_worker_script_without_hash_bang_gets_every_argument(self):
        # A worker that is a script with no "#!" line is run by /bin/sh, as
        # execvp runs one: the shell gets the script's path and every word
        # after it. The script hands them on ($0 first) to the stand-in,
        # which reports what it got. The rows: a slave command line, and the
        # longest one (client mode, both links, 19 slaves and the external
        # modem: 36 entries), with blanks in its words.
        rows = [
            ("slave mode", settings_text(MODE=0, SLAVEID=7), [WORKER, "slave", "7"]),
            ("the longest client command line",
             settings_text(MODE=2, ISERVERIP="192.0.2.1", USERNAME="user name", PASSWORD="pass word", USE_1ST=1,
                           USE_2ND=1, SLAVES=19, NONVARNO=1),
             sandbox_fixture.client_argv("192.0.2.1", "user name", "pass word", ["ppp0", "ppp1"], 19, True)),
        ]
        self.assertEqual(len(rows[1][2]), 36)
        hand_on = f"import os, sys; os.execv({sandbox_fixture.paths['worker']!r}, sys.argv[1:])"
        for what, settings, argv in rows:
            with self.subTest(what):
                sb = Sandbox(self, settings=settings, start=False)
                sb.worker_path = script(sb, "worker", f"exec {shlex.quote(sys.executable)} -c {shlex.quote(hand_on)}"
                                                      ' "$0" "$@"\n')
                sb.start()
                start = sb.wait_worker_start(timeout=30)
                self.assertEqual(start.argv, argv, sb.describe())
                sb.stop_and_check(start)

    def test_status_tool_gets_the_daemons_mask(self):
        # The starter blocks SIGUSR1 and the stop signals. The daemon lets the
        # stop signals in and blocks them again for its own sake (the watcher
        # for its whole life, the main thread outside its waits); every
        # status call, from the startup wait and from the watcher, sees
        # exactly the starter's mask without them, as the worker does.
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), worker_env=watch_env(), start=False)
        starter = script(sb, "blocked-starter", f"""#!/usr/bin/env python3
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1}})
os.execv({sandbox_fixture.daemon_command()[0]!r}, {sandbox_fixture.daemon_command()!r})
""")
        masks = os.path.join(sb.dir, "status-masks")
        sb.status_path = mask_recording_status(sb, masks)
        worker_mask = mask_recording_worker(sb, sandbox_fixture.paths["worker"])
        sb.start([starter])
        start = sb.wait_worker_start(timeout=30)
        startup_calls = len(status_masks(masks))
        self.assertGreaterEqual(startup_calls, 2, sb.describe())
        # Two passes of the watcher.
        sb.wait_until(lambda: len(status_masks(masks)) >= startup_calls + 4, 15, "the watcher's status calls")
        sb.wait_until(lambda: os.path.exists(worker_mask), 10, "the worker's mask")
        with open(worker_mask) as f:
            worker_blocked = int(f.read().split()[1], 16)
        wanted = bit(signal.SIGUSR1)
        stops = bit(signal.SIGINT) | bit(signal.SIGTERM) | bit(signal.SIGQUIT)

        def check(blocked, who):
            if sandbox_fixture.emulator:
                # The emulator blocks signals of its own in the programs it
                # runs: only the bits the daemon decides are looked at.
                self.assertEqual(blocked & (wanted | stops), wanted, f"{who}: the mask {blocked:#x}")
            else:
                self.assertEqual(blocked, wanted, f"{who}: the mask {blocked:#x}")
        check(worker_blocked, "the worker")
        for n, (blocked, _ignored) in enumerate(status_masks(masks)):
            check(blocked, f"status call {n + 1} ({'startup wait' if n < startup_calls else 'watcher'})")
        sb.stop_and_check(start)

    def test_sigchld_ignored_by_the_starter(self):
        # A starter that leaves SIGCHLD ignored. The daemon catches it, so
        # that the kernel reaps none of its children behind its back (and
        # frees a pid it may still signal), and learns of each end at once,
        # with or without pidfds. The watcher keeps its once-a-second
        # cadence, a rename restarts the worker, and the worker and every
        # status tool get SIGCHLD ignored, as the starter gave it.
        for pidfds in (True, False):
            with self.subTest(pidfds=pidfds):
                self.check_sigchld_ignored(pidfds)

    def check_sigchld_ignored(self, pidfds):
        sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), start=False,
                     worker_env=watch_env(None if pidfds else no_pidfd_env()))
        daemon = shlex.join(sandbox_fixture.daemon_command())
        starter = script(sb, "starter", f"#!/bin/bash\ntrap '' CHLD\nexec {daemon}\n")
        masks = os.path.join(sb.dir, "status-masks")
        sb.status_path = mask_recording_status(sb, masks)
        sb.start([starter])
        first = sb.wait_worker_start(timeout=30)
        self.assertEqual(first.argv, client_argv(["ppp0"]), sb.describe())
        # Each status call takes the probe's 10 s limit when its end is
        # missed: four passes in 15 s cannot be made then.
        wait_probe_passes(sb, time.monotonic(), passes=4, timeout=15)
        sb.set_link(1, "ppp1")
        second = sb.wait_worker_start(2, timeout=15)
        self.assertEqual(second.argv, client_argv(["ppp1"]), sb.describe())
        if not sandbox_fixture.emulator:
            caught = signals_caught(sb.pid)
            self.assertTrue(caught & bit(signal.SIGCHLD), f"the daemon does not catch SIGCHLD: {caught:#x}")
            ignored = signals_ignored(second.pid)
            self.assertTrue(ignored & bit(signal.SIGCHLD), f"the worker does not ignore SIGCHLD: {ignored:#x}")
            calls = status_masks(masks)
            self.assertGreaterEqual(len(calls), 8, sb.describe())
            for n, (_blocked, ignored) in enumerate(calls):
                self.assertTrue(ignored & bit(signal.SIGCHLD),
                                f"status call {n + 1} does not ignore SIGCHLD: {ignored:#x}")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
        self.assertEqual(sb.texts(), startup_lines("ppp0") + RENAME_LINES[1] + ["loadbalance terminated"]
                         + startup_lines("ppp1") + stop_lines(second.pid), sb.describe())
        sb.check_nothing_left()

    def test_sigchld_blocked_by_the_starter(self):
        # A starter that hands the daemon SIGCHLD blocked, on a kernel
        # without pidfds: the daemon lets it in for itself (its sleep has no
        # timer, so a SIGCHLD held back would leave it asleep for ever), sees
        # the worker's end and restarts it after the pause; the worker keeps
        # SIGCHLD blocked, as the starter gave it.
        sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=3), start=False,
                     worker_env=dict(no_pidfd_env(), LOADBALANCE_EXIT_AFTER_MS="500"))
        starter = script(sb, "blocked-starter", f"""#!/usr/bin/env python3
import os, signal
signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGCHLD}})
os.execv({sandbox_fixture.daemon_command()[0]!r}, {sandbox_fixture.daemon_command()!r})
""")
        mask_file = mask_recording_worker(sb, sandbox_fixture.paths["worker"])
        sb.start([starter])
        first = sb.wait_worker_start()
        ended = sb.wait_worker_exit(first.pid)
        second = sb.wait_worker_start(2, timeout=15)
        gap = second.time - ended.time
        self.assertTrue(2.5 < gap < 4.5, f"restarted {gap:.2f} s after the end\n{sb.describe()}")
        sb.wait_until(lambda: os.path.exists(mask_file), 10, "the worker's mask")
        with open(mask_file) as f:
            blocked = int(f.read().split()[1], 16)
        self.assertTrue(blocked & bit(signal.SIGCHLD), f"the worker's SIGCHLD was unblocked: {blocked:#x}")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
        sb.check_nothing_left()

    def test_status_tool_does_not_outlive_a_killed_daemon(self):
        # A respawning starter runs the daemon again once it has died. The
        # first daemon dies while a status call hangs, in the startup wait
        # (the main thread asks) or while the worker runs (the watcher
        # asks): the hung tool is ended with it, not left for ever.
        for thread, sig in (("startup wait", signal.SIGKILL), ("watcher", signal.SIGKILL),
                            ("watcher", signal.SIGHUP)):
            with self.subTest(thread=thread, signal=sig.name):
                sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None), status=BAD_STATUS,
                             worker_env=watch_env(), start=False)
                state_file(sb, "mode", ("hang" if thread == "startup wait" else "good") + "\n")
                daemon = shlex.join(sandbox_fixture.daemon_command())
                respawn = script(sb, "respawn", f"#!/bin/sh\n{daemon}\nexec {daemon}\n")
                sb.start([respawn])
                if thread == "watcher":
                    sb.wait_worker_start(timeout=30)
                    state_file(sb, "mode", "hang\n")
                hung = sb.wait_until(lambda: hung_call_pids(sb), 15, "a hung status call")[0]
                first_daemon = sb.wait_log("starting quorLink").pid
                self.assertNotEqual(first_daemon, sb.pid, sb.describe())
                os.kill(first_daemon, sig)
                sb.wait_until(lambda: process_ended(hung), 10, f"the end of the hung status tool {hung}")
                # The second daemon asks a tool that answers, and stops.
                state_file(sb, "mode", "good\n")
                sb.wait_until(lambda: len(sb.starts()) >= (1 if thread == "startup wait" else 2), 30,
                              "the second daemon's worker")
                sb.send(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(timeout=30), 0, sb.describe())
                sb.check_nothing_left()

    def test_main_thread_sleeps_through_the_probes(self):
        # While the worker runs, the main thread waits for its end and for a
        # stop, and nothing else: the watcher's status tools end (twice a
        # second) without waking it, with pidfds and without (SIGCHLD then
        # tells the watcher of each tool's end, and only the watcher).
        if sandbox_fixture.emulator:
            self.skipTest("the emulator takes every signal in a handler of its own, on the emulated thread")
        for pidfds in (True, False):
            with self.subTest(pidfds=pidfds):
                sb = Sandbox(self, settings=LINK1_CLIENT, links=("ppp0", None),
                             worker_env=None if pidfds else no_pidfd_env())
                start = sb.wait_worker_start(timeout=30)
                since = time.monotonic()
                wait_probe_passes(sb, since, passes=1)
                before = voluntary_switches(sb.pid)
                wait_probe_passes(sb, time.monotonic(), passes=20, timeout=40)
                woken = voluntary_switches(sb.pid) - before
                self.assertEqual(woken, 0, f"the main thread woke {woken} times in 20 probe passes\n{sb.describe()}")
                sb.stop_and_check(start)

    def test_quiet_slave_daemon_makes_no_wake_up(self):
        # Slave mode, a worker that runs: nothing wakes the daemon, with
        # pidfds or without (no look once a second for the worker's end).
        # Its end then wakes it at once, and the restart comes after the
        # pause.
        if sandbox_fixture.emulator:
            self.skipTest("the emulator takes every signal in a handler of its own, on the emulated thread")
        for pidfds in (True, False):
            with self.subTest(pidfds=pidfds):
                env = {"LOADBALANCE_EXIT_AFTER_MS": "4000"}
                sb = Sandbox(self, settings=settings_text(MODE=0, SLAVEID=3),
                             worker_env=env if pidfds else dict(no_pidfd_env(), **env))
                first = sb.wait_worker_start()
                time.sleep(0.5)
                before = voluntary_switches(sb.pid)
                time.sleep(2.5)
                woken = voluntary_switches(sb.pid) - before
                self.assertEqual(woken, 0, f"the quiet daemon woke {woken} times in 2.5 s\n{sb.describe()}")
                ended = sb.wait_worker_exit(first.pid, timeout=10)
                second = sb.wait_worker_start(2, timeout=15)
                gap = second.time - ended.time
                self.assertTrue(2.5 < gap < 4.5, f"restarted {gap:.2f} s after the end\n{sb.describe()}")
                sb.send(signal.SIGTERM)
                self.assertEqual(sb.wait_exit(timeout=20), 0, sb.describe())
                sb.check_nothing_left()


if __name__ == "__main__":
    unittest.main()
