"""Leak check: many client-mode worker runs, each of which ends its watcher
in another way, with the daemon sampled in every restart pause.

Each run ends one of these ways, in turn: a rename (the watcher signals the
worker and ends itself), the worker ended from outside while the watcher
sleeps, the worker killed at once while the watcher's first pass runs, and
the worker ended while a probe of the watcher waits for a status call that
takes seconds, once before the call answers and once after it has answered
but before it has ended. In every pause the daemon must have exactly its
one thread, the descriptors it had in the first pause, and no other process
in its namespace (no probe shell, status tool, awk or zombie).

# not tested:
# - private memory: the soak in tests/reliability samples it over more runs.
# - a watcher asked to end while it starts a command or while it logs: the
#   request is only looked at in its waits, and those moments are too short
#   to aim at from outside.
# - kernels without pidfds, where the probe looks at its shell every 10 ms
#   instead: this machine's kernel has them.
"""

import unittest

from watch_support import CYCLE_KINDS, RestartCycles, ctest_timeout

RUNS = 35


class LeakCheck(unittest.TestCase):

    @ctest_timeout(900)
    def test_watchers_leave_nothing_behind(self):
        driver = RestartCycles(self, list(CYCLE_KINDS), RUNS)
        driver.run()
        driver.check_counts_flat()


if __name__ == "__main__":
    unittest.main()
