"""Soak and leak check: 64 client-mode worker runs in one daemon, each of
which ends its watcher in another way, in turn: a rename (the watcher signals
the worker and ends itself), the worker's end while the watcher sleeps, a
SIGKILL of the worker while the watcher's first pass runs, and the worker's
end while a watcher's probe waits on a status call that takes seconds, once
before the call answers and once after it has answered but before it has
ended. In every restart pause the daemon is sampled: threads, descriptors,
other processes in its namespace, and memory.

In every pause the daemon must have exactly its one thread (and a
ThreadSanitizer runtime's), the descriptors it had in the first pause, and no
other process in its namespace (no probe shell, status tool, awk or zombie);
a process still there is looked at again for up to a second, since one the
daemon has just killed may still be dying. Memory (the anonymous memory mapped: heap, stacks, written data)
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
# - a watcher asked to end while it starts a command or while it logs: the
#   request is only looked at in its waits, and those moments are too short
#   to aim at from outside.
# - kernels without pidfds, where the probe looks at its shell every 10 ms
#   instead: this machine's kernel has them.
"""

import unittest

from watch_support import CYCLE_KINDS, RestartCycles, ctest_timeout, sanitize_build, slow

RUNS = 64
MEMORY_BAND_KB = 16


class Soak(unittest.TestCase):

    @slow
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
