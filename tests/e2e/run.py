#!/usr/bin/env python3
"""Runs end-to-end tests of the real quorLinkd.

    run.py [--tests-dir DIR] [--prefix NAME] --daemon QUORLINKD --worker LOADBALANCE --status STATUS
           --runner NS_RUN --check QUORLINKD_CHECK [--sanitize WHAT] [TEST...]
    run.py [--tests-dir DIR] [--prefix NAME] --list

TEST is a CTest name (PREFIX.MODULE.NAME, the prefix "e2e" by default) or a
unittest id (test_MODULE.Class.test_NAME); without any, all of them run. The
tests are those of the test_*.py files in DIR (by default the directory of
this file); they can import the modules beside this file. --list prints
"CTEST_NAME UNITTEST_ID TIMEOUT LABELS" for each (a test method may carry its
own ctest_timeout, and ctest_slow for the label "slow" beside the prefix; the
labels are joined with commas); the CMake list registers each as a CTest test of its own so
that `ctest -j` runs them side by side. --sanitize is the build's
QUORLINK_SANITIZE. --emulator runs the daemon behind an emulator (qemu-user)
for a daemon built for another CPU.

The environment variables QUORLINK_E2E_DAEMON, QUORLINK_E2E_CHECK and
QUORLINK_E2E_EMULATOR, when set, take the place of --daemon, --check and
--emulator: that is how the musl stage
runs the tests registered in a native build against its router binaries
(QUORLINK_E2E_DAEMON=build-musl-mipsel/quorLinkd QUORLINK_E2E_EMULATOR=qemu-mipsel
ctest ...). Exits 77, which CTest reports as a skip, when not run as
root or when every chosen test skipped itself.
"""

import argparse
import os
import shutil
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

import sandbox_fixture  # noqa: E402

SKIP_STATUS = 77
DEFAULT_TIMEOUT = 240


def all_tests(directory, prefix):
    suite = unittest.defaultTestLoader.discover(directory, pattern="test_*.py", top_level_dir=directory)
    found = {}

    def walk(item):
        if isinstance(item, unittest.TestSuite):
            for sub in item:
                walk(sub)
            return
        if isinstance(item, unittest.loader._FailedTest):
            raise SystemExit(f"run.py: cannot load {item.id()}: {item._exception}")
        module, _cls, method = item.id().split(".")
        name = "{}.{}.{}".format(prefix, module.removeprefix("test_"), method.removeprefix("test_"))
        if name in found:
            raise SystemExit(f"run.py: two tests would be called {name}")
        found[name] = item
    walk(suite)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for role in sandbox_fixture.paths:
        parser.add_argument("--" + role)
    parser.add_argument("--tests-dir", default=here)
    parser.add_argument("--prefix", default="e2e")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--emulator")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("tests", nargs="*")
    args = parser.parse_args()

    tests = all_tests(os.path.abspath(args.tests_dir), args.prefix)
    if args.list:
        for name, test in sorted(tests.items()):
            method = getattr(test, test._testMethodName)
            labels = [args.prefix] + (["slow"] if getattr(method, "ctest_slow", False) else [])
            print(name, test.id(), getattr(method, "ctest_timeout", DEFAULT_TIMEOUT), ",".join(labels))
        return 0
    if os.environ.get("QUORLINK_E2E_CHECK"):
        args.check = os.environ["QUORLINK_E2E_CHECK"]
    if os.environ.get("QUORLINK_E2E_DAEMON"):
        args.daemon = os.environ["QUORLINK_E2E_DAEMON"]
        # Another build: the sanitizer of the registering build is not its.
        args.sanitize = ""
    args.emulator = os.environ.get("QUORLINK_E2E_EMULATOR") or args.emulator
    if args.emulator:
        found = shutil.which(args.emulator)
        if not found:
            parser.error(f"--emulator: not found: {args.emulator}")
        sandbox_fixture.emulator = found
    sandbox_fixture.sanitize = args.sanitize
    for role in sandbox_fixture.paths:
        path = getattr(args, role)
        if not path or not os.path.exists(path):
            parser.error(f"--{role}: missing or not found: {path}")
        sandbox_fixture.paths[role] = os.path.abspath(path)

    if os.geteuid() != 0:
        print("SKIPPED: the end-to-end tests run only as root (they mount inside private mount namespaces)")
        return SKIP_STATUS

    by_id = {test.id(): test for test in tests.values()}
    chosen = unittest.TestSuite()
    for wanted in args.tests or sorted(tests):
        test = tests.get(wanted) or by_id.get(wanted)
        if test is None:
            parser.error(f"no such test: {wanted}")
        chosen.addTest(test)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(chosen)
    if not result.wasSuccessful():
        return 1
    if result.skipped and len(result.skipped) == result.testsRun:
        return SKIP_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main())
