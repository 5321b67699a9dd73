"""valgrind memcheck over an end-to-end run: the daemon under memcheck goes
through client-mode runs ended each way the soak uses (rename, worker end,
SIGKILL, watchers asked to end inside slow probes) and an orderly stop. The
run must show no invalid read or write, no use of uninitialised memory, and
no definitely or indirectly lost block; what the daemon holds for its whole
life (the settings texts) is still reachable at exit and is not a leak.

Skipped in sanitizer builds (the two do not mix) and where valgrind is not
installed.

# not tested:
# - slave mode under memcheck: its code path is a subset of the client
#   mode's (no wait, no watcher).
# - the worker and the probes' shells: memcheck follows only the daemon.
"""

import os
import re
import shutil
import tempfile
import unittest

import watch_support
from watch_support import CYCLE_KINDS, RestartCycles, ctest_timeout, slow


class Valgrind(unittest.TestCase):

    @slow
    @ctest_timeout(600)
    def test_memcheck_clean(self):
        if watch_support.sanitize_build():
            self.skipTest(f"a sanitizer build ({watch_support.sanitizers()})")
        valgrind = shutil.which("valgrind")
        if not valgrind:
            self.skipTest("valgrind is not installed")
        scratch = tempfile.mkdtemp(prefix="quorlink-memcheck-")
        self.addCleanup(shutil.rmtree, scratch, True)
        log = os.path.join(scratch, "memcheck.log")
        wrapper = os.path.join(scratch, "quorLinkd")
        daemon = watch_support.sandbox_fixture.paths["daemon"]
        with open(wrapper, "w") as f:
            # exec, twice: the daemon keeps the pid the fixture knows.
            f.write(f"#!/bin/sh\nexec {valgrind} --tool=memcheck --leak-check=full"
                    " --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
                    f" --error-exitcode=99 --child-silent-after-fork=yes --vgdb=no --log-file={log} {daemon}\n")
        os.chmod(wrapper, 0o755)

        driver = RestartCycles(self, list(CYCLE_KINDS), len(CYCLE_KINDS), daemon=wrapper)
        driver.run(start_timeout=60)
        with open(log) as f:
            report = f.read()
        self.assertIn("ERROR SUMMARY: 0 errors", report, report)
        for kind in ("definitely", "indirectly"):
            self.assertIsNone(re.search(rf"{kind} lost: [1-9]", report), report)
        self.assertIsNone(re.search(r"Invalid (read|write)|uninitialised", report), report)


if __name__ == "__main__":
    unittest.main()
