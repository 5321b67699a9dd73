"""End to end: settings files that are not what an integrator writes: one of
gigabytes, one that is the kernel's log, one that is a terminal.

# not tested:
# - a settings file on a slow or stuck file system (NFS, a dying flash
#   chip): a read that the kernel itself holds up cannot be cut short by a
#   stop that the daemon looks at between reads.
# - the key lookups themselves: the unit tests drive them with a table.
"""

import os
import pty
import signal
import time
import unittest

from sandbox_fixture import WORKER, Sandbox

GIB = 1 << 30

# A stop during the load ends the daemon within 100 ms; the tests allow far
# more, as a loaded machine (or a sanitizer's build) may be slow to run it.
STOP_TOLERANCE_SECONDS = 5


def proc_stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] is the state,
    [4] tty_nr."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """User and system time of a process so far."""
    fields = proc_stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HugeSettings(unittest.TestCase):
    """A settings file of gigabytes (sparse: NUL bytes and no line end) takes
    the daemon many seconds to read, nine lookups in a row; a stop during that
    load ends it at once, exit 0, no worker started."""

    def stop_during_load(self, size, through_symlink):
        sb = Sandbox(self, settings=None, start=False)
        target = os.path.join(sb.dir, "huge")
        with open(target, "wb") as f:
            f.truncate(size)
        sb.settings_path = target
        if through_symlink:
            sb.settings_path = os.path.join(sb.dir, "settings")
            os.symlink(target, sb.settings_path)
        sb.start()
        # The load is under way once the daemon has spent CPU time on it
        # (sandbox set-up costs the daemon itself nothing: it starts by
        # exec); a stop that came before the load would prove nothing.
        deadline = time.monotonic() + 30
        while cpu_seconds(sb.pid) < 0.1:
            if time.monotonic() > deadline or sb.exit_status is not None:
                sb.fail("the daemon did not start reading the settings")
            time.sleep(0.02)
        status, took = sb.stop_timed(timeout=120)
        self.assertEqual(status, 0, sb.describe())
        self.assertLess(took, STOP_TOLERANCE_SECONDS, f"{took:.3f} s from SIGTERM to exit\n{sb.describe()}")
        self.assertEqual(sb.starts(), [], sb.describe())
        self.assertNotIn("starting quorLink", sb.texts(), sb.describe())
        sb.check_nothing_left()
        print(f"stop during the load of {size >> 30} GiB{' behind a symlink' if through_symlink else ''}: "
              f"{took * 1000:.1f} ms from SIGTERM to exit")

    def test_stop_while_reading_a_huge_file(self):
        self.stop_during_load(1 * GIB, through_symlink=False)

    def test_stop_while_reading_a_huge_file_behind_a_symlink(self):
        self.stop_during_load(4 * GIB, through_symlink=True)


class SettingsThatAreNoFile(unittest.TestCase):
    """Settings paths that name something else than a file of settings."""

    def test_kernel_log(self):
        # /proc/kmsg opened without waiting reads what the kernel has logged,
        # then fails with EAGAIN. That is no shortage of descriptors or
        # memory: the file is unreadable, and the daemon goes on as with no
        # settings file, slave number 0, once; it does not try again each
        # second for ever (each try would take the kernel's log from whoever
        # reads it there).
        if not os.access("/proc/kmsg", os.R_OK):
            self.skipTest("/proc/kmsg cannot be read here")
        sb = Sandbox(self, settings=None, start=False)
        sb.settings_path = os.path.join(sb.dir, "settings")
        os.symlink("/proc/kmsg", sb.settings_path)
        sb.start()
        start = sb.wait_worker_start(timeout=15)
        self.assertEqual(start.argv, [WORKER, "slave", "0"], sb.describe())
        self.assertEqual(sb.texts(), ["starting quorLink", "Starting loadbalance"], sb.describe())
        sb.stop_and_check(start)

    def test_terminal_is_not_taken_as_controlling_terminal(self):
        # The daemon leads a session of its own and has no terminal: opening
        # one without O_NOCTTY would make it the session's controlling
        # terminal, and its hang-up would then end the daemon (SIGHUP) and
        # reach the worker too. A terminal is no settings file: slave
        # number 0.
        master, slave = pty.openpty()
        self.addCleanup(lambda: os.close(slave) if slave is not None else None)
        slave_path = os.ttyname(slave)
        master_open = [True]

        def close_master():
            if master_open[0]:
                os.close(master)
                master_open[0] = False
        self.addCleanup(close_master)
        sb = Sandbox(self, settings=None, start=False)
        sb.settings_path = slave_path
        sb.start()
        start = sb.wait_worker_start(timeout=15)
        self.assertEqual(start.argv, [WORKER, "slave", "0"], sb.describe())
        self.assertEqual(int(proc_stat_fields(sb.pid)[4]), 0,
                         f"the daemon has a controlling terminal\n{sb.describe()}")
        # The terminal hangs up: with the last descriptor of its master side
        # closed, the kernel sends SIGHUP to a session it controls. The test's
        # own descriptor of the slave side is closed first, or the test would
        # still hold the terminal open.
        os.close(slave)
        slave = None
        close_master()
        time.sleep(1)  # a SIGHUP, if any, is delivered at once
        self.assertIsNone(sb.exit_status, f"the daemon ended at the hang-up\n{sb.describe()}")
        self.assertEqual(sb.worker_signals(start.pid), [], sb.describe())
        sb.stop_and_check(start)


if __name__ == "__main__":
    unittest.main()
