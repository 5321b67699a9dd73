"""Soak: 64 client-mode worker runs in one daemon, ended in turn by a rename,
by the worker's end while the watcher sleeps, by a SIGKILL while the
watcher's first pass runs, and while a watcher's probe waits on a slow status
call (before and after its answer). In every restart pause the daemon is
sampled: threads, descriptors, other processes in its namespace, and private
memory.

Threads, descriptors and processes must be the same in every pause from the
first on. Private memory (Private_Dirty, the pages the daemon has written)
must not grow once each way of ending a run has been seen once (the first
time a kind of run happens may touch a page or two for good). It is not
constant: it moves between two or three figures a few pages apart as the C
library trims the heap the watcher thread used, so "flat" here means the
highest figure of the second half of the runs is no higher than the highest
of the first half. A leak of a few hundred bytes a run crosses a page
within a few dozen runs and shows.

# not tested:
# - private memory in sanitizer builds: their runtimes keep freed memory in
#   quarantine and keep history per thread, so it grows by design there; the
#   counts are still checked.
# - Private_Clean: it moves as other processes (the worker, the probes'
#   shells) map the same library pages, not with anything the daemon does;
#   it is printed with the figures for the record.
# - days of running: the daemon holds nothing that grows with time, only
#   with runs, and 64 runs show a per-run leak of a single page.
"""

import unittest

from watch_support import CYCLE_KINDS, RestartCycles, ctest_timeout, sanitize_build

RUNS = 64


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
        settled = [c.in_pause.private_dirty_kb for c in cycles[len(kinds):]]
        half = len(settled) // 2
        self.assertLessEqual(max(settled[half:]), max(settled[:half]), driver.describe_cycles())


if __name__ == "__main__":
    unittest.main()
