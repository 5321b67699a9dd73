"""Soak: 64 client-mode worker runs in one daemon, ended in turn by a rename,
by the worker's end while the watcher sleeps, by a SIGKILL while the
watcher's first pass runs, and while a watcher's probe waits on a slow status
call (before and after its answer). In every restart pause the daemon is
sampled: threads, descriptors, other processes in its namespace, and memory.

Threads, descriptors and processes must be the same in every pause from the
first on. Memory (the anonymous memory mapped: heap, stacks, written data)
must stay flat once each way of ending a run has been seen once (the first
time a kind of run happens may touch a page or two for good): over the
remaining runs it may move within 16 kB, no more. A leak of a few hundred
bytes a run would climb past that within these runs; smaller leaks are left
to the valgrind test, which finds any lost block.

# not tested:
# - memory in sanitizer builds: their runtimes keep freed memory in
#   quarantine and keep history per thread, so it grows by design there; the
#   counts are still checked.
# - days of running: the daemon holds nothing that grows with time, only
#   with runs.
"""

import unittest

from watch_support import CYCLE_KINDS, RestartCycles, ctest_timeout, sanitize_build

RUNS = 64
MEMORY_BAND_KB = 16


class Soak(unittest.TestCase):

    @ctest_timeout(1200)
    def test_sixty_four_restarts_stay_flat(self):
        kinds = list(CYCLE_KINDS)
        driver = RestartCycles(self, kinds, RUNS)
        cycles = driver.run()
        print(driver.describe_cycles())
        driver.check_counts_flat()
        if sanitize_build():
            return
        settled = [c.in_pause.anonymous_kb for c in cycles[len(kinds):]]
        self.assertLessEqual(max(settled) - min(settled), MEMORY_BAND_KB, driver.describe_cycles())


if __name__ == "__main__":
    unittest.main()
