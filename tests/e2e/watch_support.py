"""What the watcher tests and the reliability tests share: settings and
command-line helpers, a look at the daemon's process from outside (threads,
descriptors, children, private memory), and a driver that takes a client-mode
daemon through many restarts of different kinds.

The daemon runs in the end-to-end fixture (sandbox_fixture.py beside this
file).
"""

import dataclasses
import os
import random
import re
import signal
import stat
import threading
import time
import unittest

import sandbox_fixture
from sandbox_fixture import Sandbox, settings_text  # noqa: F401  (re-exported for the tests)

here = os.path.dirname(os.path.abspath(__file__))

WORKER = "/opt/quorLink/bin/loadbalance"

# The watcher tests' status tool: the project's stand-in behind a wrapper that
# can hold a call or make it linger (see the script).
WATCH_STATUS = os.path.join(os.path.dirname(here), "watch", "watch-status")

def ctest_timeout(seconds):
    """Marks a test method with its CTest timeout (run.py --list)."""
    def mark(method):
        method.ctest_timeout = seconds
        return method
    return mark


def slow(method):
    """Marks a test method that takes half a minute or more: CTest gives it
    the label "slow" too, which `./test.sh quick` leaves out."""
    method.ctest_slow = True
    return method


# Client mode with link 1 taking part: the set-up most watcher tests use.
LINK1_CLIENT = settings_text(MODE=2, USE_1ST=1)


def client_argv(links=()):
    """The client command line of the watcher tests' settings."""
    return sandbox_fixture.client_argv(links=links)


def startup_lines(*found):
    """The log lines of one client-mode start that finds the given names."""
    return ["starting quorLink", "Starting loadbalance", "Waiting for interfaces"] + [f"Found {n}" for n in found]


def stop_lines(worker_pid, sig=signal.SIGTERM):
    return [f"sending SIGTERM to loadbalance({worker_pid}) due to signal {int(sig)}", "loadbalance terminated"]


RENAME_LINES = {
    1: ["change of ppp interface name was detected", "sending SIGKILL to loadbalance"],
    2: ["change of usb interface name was detected", "sending SIGKILL to loadbalance"],
}


def watch_env(extra=None):
    """The daemon's environment for a run with WATCH_STATUS (or another tool
    that hands over to the stand-in): the stand-in's path. The daemon passes
    its environment on to the shell of every probe."""
    env = {"QUORLINK_TEST_STANDIN_STATUS": sandbox_fixture.paths["status"]}
    env.update(extra or {})
    return env


def preload_env(library, extra=None):
    """The daemon's environment for a run with one of the test preload
    libraries built beside the stand-ins (test-helpers/LIBRARY.so)."""
    build = os.path.dirname(os.path.dirname(sandbox_fixture.paths["worker"]))
    shim = os.path.join(build, "test-helpers", library + ".so")
    if not os.path.exists(shim):
        raise AssertionError(f"the preload library is not built: {shim}")
    env = {"LD_PRELOAD": shim}
    # An AddressSanitizer runtime insists on coming first otherwise.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    env.update(extra or {})
    return env


def no_pidfd_env():
    """The daemon's environment for a run on which pidfds fail, as on a
    kernel before 5.3."""
    return preload_env("no_pidfd")


def sanitizers():
    """The build's QUORLINK_SANITIZE: "", "thread" or "address,undefined"."""
    return sandbox_fixture.sanitize


def sanitize_build():
    return bool(sanitizers())


_emulator_threads = None


def emulator_threads():
    """The threads an emulator (qemu-user) runs beside the program it
    emulates, 0 without one. Measured once per test process on a slave-mode
    daemon, which creates no thread of its own: whatever it has beyond its
    main thread is the emulator's."""
    global _emulator_threads
    if _emulator_threads is None:
        _emulator_threads = 0
        if sandbox_fixture.emulator:
            probe = unittest.TestCase()
            sb = Sandbox(probe, settings=settings_text(MODE=0, SLAVEID=1))
            try:
                sb.wait_worker_start(timeout=30)
                _emulator_threads = len(os.listdir(f"/proc/{sb.pid}/task")) - 1
            finally:
                probe.doCleanups()
    return _emulator_threads


def main_threads():
    """The daemon's threads while it has created none: its main thread, and
    an emulator's own."""
    return 1 + emulator_threads()


def base_threads():
    """The daemon's threads with no watcher, once a watcher has existed: its
    main thread (and an emulator's), plus in a ThreadSanitizer build the
    runtime's background thread, which it starts with the first thread the
    program creates. Before that (and in slave mode, which creates none) there
    are main_threads() in every build."""
    return main_threads() + (1 if "thread" in sanitizers() else 0)


def state_file(sb, name, text):
    """Writes (or with None removes) a file in the status tool's state
    directory; whole files replace each other, so no call sees half of one."""
    path = os.path.join(sb.state_dir, name)
    if text is None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


# ---- the daemon's process, seen from outside ------------------------------

def _read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def proc_stat(pid):
    """(comm, state, ppid, start time in ticks) of a process."""
    text = _read(f"/proc/{pid}/stat")
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, fields[0], int(fields[1]), int(fields[19])


def descriptor_kind(target):
    """A descriptor's target without the inode number: "pipe", "socket",
    "anon_inode:[pidfd]", or a path."""
    match = re.match(r"^(pipe|socket|mnt):\[\d+\]$", target)
    return match.group(1) if match else target


def descriptors(pid):
    """Sorted (number, kind) of every open descriptor of a process."""
    found = []
    for entry in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.append((int(entry), descriptor_kind(os.readlink(f"/proc/{pid}/fd/{entry}"))))
        except FileNotFoundError:
            pass
    return tuple(sorted(found))


def memory_kb(pid):
    """The figures of smaps_rollup, in kB, by name."""
    values = {}
    for line in _read(f"/proc/{pid}/smaps_rollup").splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            values[parts[0][:-1]] = int(parts[1])
    return values


def namespace_processes(sb, leave_out=()):
    """(pid, comm, state) of every process in the daemon's mount namespace
    other than the daemon and the pids left out."""
    found = []
    for pid in sb.namespace_pids():
        if pid == sb.pid or pid in leave_out:
            continue
        try:
            comm, state, _ppid, _start = proc_stat(pid)
        except (FileNotFoundError, ProcessLookupError):
            continue
        found.append((pid, comm, state))
    return tuple(sorted(found))


@dataclasses.dataclass(frozen=True)
class Figures:
    """The daemon's process at one moment.

    Memory: anonymous_kb is the anonymous memory mapped (heap, stacks, written
    data), which is what a leak grows. Private_Dirty and Private_Clean are
    kept for the record: clean pages count as private or shared depending on
    how many other processes map the same file at that moment (other daemons
    of the same build, when tests run side by side), and pages have been seen
    to move between the two figures with nothing done by the daemon."""
    threads: int
    descriptors: tuple
    others: tuple  # every other process in the namespace: its children and anything they left
    anonymous_kb: int
    private_dirty_kb: int
    private_clean_kb: int

    def counts(self):
        return (self.threads, self.descriptors, tuple((comm, state) for _pid, comm, state in self.others))


def figures(sb, leave_out=()):
    memory = memory_kb(sb.pid)
    return Figures(len(os.listdir(f"/proc/{sb.pid}/task")), descriptors(sb.pid), namespace_processes(sb, leave_out),
                   memory["Anonymous"], memory["Private_Dirty"], memory["Private_Clean"])


# How long a suspected leak is looked at again before it is called one. A
# process the daemon has just killed (a probe's group) can still be dying, a
# zombie or running its exit, for a few milliseconds after the daemon has gone
# on; a leak stays.
RESAMPLE_SECONDS = 1.0


def settled_figures(sb, leave_out=()):
    """figures(), taken again every 50 ms for up to RESAMPLE_SECONDS while
    another process is still in the namespace or the daemon has more threads
    than base_threads(): the first sample without either, or the last if one
    stays. A joined thread can still be listed for a moment after the join
    has returned: the kernel wakes the joiner before it has taken the
    thread's task away, and qemu-user's host thread goes on with its own exit
    after it has woken the guest's join (seen there on a busy two-CPU
    machine). A thread the daemon keeps stays."""
    deadline = time.monotonic() + RESAMPLE_SECONDS
    while True:
        sample = figures(sb, leave_out)
        if (not sample.others and sample.threads <= base_threads()) or time.monotonic() >= deadline:
            return sample
        time.sleep(0.05)


def settled_threads(sb, expected):
    """The daemon's thread count, looked at again every 50 ms for up to
    RESAMPLE_SECONDS while it is above expected (see settled_figures)."""
    deadline = time.monotonic() + RESAMPLE_SECONDS
    while True:
        threads = len(os.listdir(f"/proc/{sb.pid}/task"))
        if threads <= expected or time.monotonic() >= deadline:
            return threads
        time.sleep(0.05)


# ---- waiting on the status tool ---------------------------------------------

def wait_probe_passes(sb, since, passes=2, timeout=15):
    """Waits until the status tool has been asked about link 1 and then link
    2 `passes` times, each link-1 call stamped after `since` (a monotonic
    time). The stand-in stamps a call before it reads its state, so each of
    those passes saw everything set before `since`."""
    def done():
        pending_link1 = False
        complete = 0
        for link, stamp in sb.status_calls():
            if stamp <= since:
                continue
            if link == 1:
                pending_link1 = True
            elif pending_link1:
                complete += 1
                pending_link1 = False
        return complete >= passes
    sb.wait_until(done, timeout, f"{passes} probe passes after {sb.since(since):.3f}")


def wait_status_call(sb, since, link=None, timeout=15):
    """The time of the first call (about `link`, or either) stamped after
    `since`."""
    def found():
        return next((stamp for l, stamp in sb.status_calls() if link in (None, l) and stamp > since), None)
    return sb.wait_until(found, timeout, f"a status call about link {link or '1 or 2'} after {sb.since(since):.3f}")


# ---- many restarts -----------------------------------------------------------

# How one worker run of RestartCycles ends. In every kind the watcher of the
# run is still there when the worker ends, except after a rename, where it
# ends itself after signalling the worker.
CYCLE_KINDS = {
    "rename": "link 1 gets the other name; the watcher signals the worker",
    "exit": "the worker is ended from outside half a second in; the watcher is cancelled in its sleep",
    "kill at start": "the worker is killed (SIGKILL) as soon as it has started, while the watcher's first pass runs",
    "cancel in output wait": "the status tool sleeps before answering; the worker ends while a probe waits for output",
    "cancel in end wait": "the status tool answers, then lingers; the worker ends while a probe waits for it to end",
}

# How long a slowed status call takes: far longer than the supervisor needs
# to notice the worker's end, so a join that waited for the probe shows.
SLOW_CALL_SECONDS = 6


@dataclasses.dataclass
class Cycle:
    kind: str
    worker_pid: int
    name: str            # link 1's name the worker was started with
    in_pause: Figures    # right after "loadbalance terminated"
    threads_running: int = 0  # while a slowed probe was under way (the cancel kinds)


class RestartCycles:
    """A client-mode daemon (link 1 taking part) taken through `count`
    worker runs, their kinds taken in turn from `kinds`. After each run's
    "loadbalance terminated" line the daemon is in its three-second pause and
    is sampled. At the end it is stopped in a pause.

    Each run's command line, the whole log, the exit status and, for the
    cancel kinds, that the supervisor did not wait for the slowed probe are
    checked here; the figures are left to the caller."""

    def __init__(self, test, kinds, count, daemon=None):
        self.test = test
        self.kinds = kinds
        self.count = count
        self.sb = Sandbox(test, settings=LINK1_CLIENT, links=("ppp0", None), status=WATCH_STATUS,
                          worker_env=watch_env(), start=False)
        # A wrapper (valgrind) in the daemon's place keeps the pid.
        self.sb.start([daemon] if daemon else None)
        self.cycles = []
        self.expected_log = []

    def run(self, start_timeout=30):
        sb = self.sb
        name = "ppp0"
        for number in range(1, self.count + 1):
            kind = self.kinds[(number - 1) % len(self.kinds)]
            start = sb.wait_worker_start(number, timeout=start_timeout)
            self.test.assertEqual(start.argv, client_argv([name]), f"run {number}\n{sb.describe()}")
            self.expected_log += startup_lines(name)
            cycle = Cycle(kind, start.pid, name, None)
            slowed_call = None
            if kind == "rename":
                name = "ppp1" if name == "ppp0" else "ppp0"
                sb.set_link(1, name)
                self.expected_log += RENAME_LINES[1]
            elif kind in ("exit", "kill at start"):
                if kind == "exit":
                    time.sleep(0.5)
                os.kill(start.pid, signal.SIGTERM if kind == "exit" else signal.SIGKILL)
            else:
                slow_file = "delay" if kind == "cancel in output wait" else "linger"
                since = time.monotonic()
                state_file(sb, slow_file, f"{SLOW_CALL_SECONDS}\n")
                slowed_call = wait_status_call(sb, since)
                # Past the answer, into the wait for the command's end.
                time.sleep(0.3)
                cycle.threads_running = len(os.listdir(f"/proc/{sb.pid}/task"))
                os.kill(start.pid, signal.SIGTERM)
            ended = sb.wait_log("loadbalance terminated", number, timeout=20)
            cycle.in_pause = settled_figures(sb)
            self.expected_log.append("loadbalance terminated")
            if slowed_call is not None:
                for slow_file in ("delay", "linger"):
                    state_file(sb, slow_file, None)
                self.test.assertLess(ended.time, slowed_call + SLOW_CALL_SECONDS - 1,
                                     f"run {number} ({kind}): the supervisor waited for the slowed probe\n"
                                     f"{sb.describe()}")
            self.cycles.append(cycle)

        sb.send(signal.SIGTERM)
        self.test.assertEqual(sb.wait_exit(timeout=30), 0, sb.describe())
        self.test.assertEqual(sb.texts(), self.expected_log, sb.describe())
        self.test.assertEqual(len(sb.starts()), self.count, sb.describe())
        sb.check_log_lines()
        sb.check_worker_accepted()
        return self.cycles

    def describe_cycles(self):
        rows = [f"  {i:3d} {c.kind:22s} threads {c.in_pause.threads} (running {c.threads_running}) "
                f"anonymous {c.in_pause.anonymous_kb} kB (private dirty {c.in_pause.private_dirty_kb}, "
                f"clean {c.in_pause.private_clean_kb}) "
                f"fds {c.in_pause.descriptors} others {c.in_pause.others}"
                for i, c in enumerate(self.cycles, 1)]
        return "figures in each restart pause:\n" + "\n".join(rows)

    def check_counts_flat(self):
        """Threads, descriptors and other processes in every pause are those
        of the first pause; there is one thread and no other process then,
        and one more thread while a run's watcher exists."""
        first = self.cycles[0].in_pause
        for number, cycle in enumerate(self.cycles, 1):
            self.test.assertEqual(cycle.in_pause.counts(), first.counts(),
                                  f"run {number} ({cycle.kind})\n{self.describe_cycles()}")
            if cycle.threads_running:
                self.test.assertEqual(cycle.threads_running, base_threads() + 1,
                                      f"run {number} ({cycle.kind})\n{self.describe_cycles()}")
        self.test.assertEqual(first.threads, base_threads(), self.describe_cycles())
        self.test.assertEqual(first.others, (), self.describe_cycles())


# ---- signals -------------------------------------------------------------------

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)


def signal_storm(pid, first, count=300, seed=0, gap=0.0):
    """Sends `first`, then `gap` seconds later count - 1 stop signals of
    mixed kinds as fast as they go, and returns how many were sent: fewer
    when the daemon has exited before the end of the burst.

    Signals that are pending together are not taken in the order they were
    sent: the kernel sets up the handler of each pending one in turn, lowest
    number first, each frame on top of the one before, so the handler of the
    highest-numbered signal runs first. SIGINT sent a microsecond before
    SIGTERM loses to it in any program; a test that wants the first signal to
    win gives it a gap to be taken alone."""
    os.kill(pid, first)
    if gap:
        time.sleep(gap)
    mix = random.Random(seed)
    for sent in range(1, count):
        try:
            os.kill(pid, mix.choice(STOP_SIGNALS))
        except ProcessLookupError:
            return sent
    return count


# ---- watching for leftovers while a run goes on ---------------------------------

class ProcessWatch:
    """Samples the daemon every 0.1 s on a thread of its own while a test
    drives it, and records what a leak would show: a process in the namespace
    (a probe's shell, the status tool, awk, a zombie) that lives longer than
    `longest_probe` seconds, more descriptors than one probe needs on top of
    the daemon's own, or a thread count other than the daemon's with or
    without its watcher. Worker pids are left out of the process check."""

    def __init__(self, sb, longest_probe):
        self.sb = sb
        self.longest_probe = longest_probe
        self.first_seen = {}
        self.problems = []
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        sb.test.addCleanup(self.stop)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)

    def _note(self, problem):
        if problem not in self.problems and len(self.problems) < 20:
            self.problems.append(problem)

    def _run(self):
        while not self._stop.wait(0.1):
            if not self.sb.log:
                continue  # the pid may not be the daemon's own yet (ns-run sets up first)
            try:
                self._sample()
            except (FileNotFoundError, ProcessLookupError):
                return  # the daemon has ended
            self.samples += 1

    def _sample(self):
        now = time.monotonic()
        problems = self._problems(now)
        # Look again for up to a second before calling it a leak: descriptors
        # and processes only passing through are gone by then. What counts is
        # what every look found.
        deadline = now + RESAMPLE_SECONDS
        while problems and time.monotonic() < deadline:
            if self._stop.wait(0.05):
                return  # the run is over before the look: nothing confirmed
            again = self._problems(now)
            problems = {key: again[key] for key in problems if key in again}
        for problem in problems.values():
            self._note(problem)

    def _problems(self, first_moment):
        """What the daemon shows now that a leak would show, by what it is
        (a thread count, a kind of descriptor, a process); first_moment is the
        time of the sample that began this look, named in the notes."""
        sb = self.sb
        now = time.monotonic()
        at = f"{sb.since(first_moment):.1f} s"
        found = {}
        workers = {start.pid for start in sb.starts()}
        threads = len(os.listdir(f"/proc/{sb.pid}/task"))
        if threads not in (main_threads(), base_threads(), base_threads() + 1):
            found["threads"] = f"{at}: {threads} threads"
        # Beyond standard input, output and error: the log socket, the
        # worker's pidfd, the watcher's end request, and what one probe
        # holds: its pidfd and its pipe, both ends of which are open from the
        # pipe's creation until the status command has been started; the
        # claim, the note of the worker, held for the daemon's life; each
        # thread's timer for its waits; and without pidfds, the two end
        # descriptors SIGCHLD makes readable, held for the daemon's life.
        budget = {"socket": 1, "anon_inode:[pidfd]": 2, "anon_inode:[eventfd]": 3, "pipe": 2,
                  "/run/quorLinkd.worker": 1, "anon_inode:[timerfd]": 2}
        used = {}
        held = descriptors(sb.pid)
        for number, kind in held:
            if number > 2:
                used[kind] = used.get(kind, 0) + 1
        for kind, count in sorted(used.items()):
            if count > budget.get(kind, 0):
                found[("descriptors", kind)] = f"{at}: {count} descriptors of kind {kind}: {held}"
        for pid in sb.namespace_pids():
            if pid == sb.pid or pid in workers:
                continue
            try:
                comm, state, ppid, started = proc_stat(pid)
            except (FileNotFoundError, ProcessLookupError):
                continue
            first = self.first_seen.setdefault((pid, started), now)
            if now - first > self.longest_probe:
                found[("process", pid, started)] = (f"pid {pid} ({comm}, state {state}, parent {ppid}) has lived "
                                                    f"over {self.longest_probe} s")
        return found

    def check(self, test):
        self.stop()
        test.assertGreater(self.samples, 0, "the daemon was never sampled")
        test.assertEqual(self.problems, [], self.sb.describe())


# ---- helper programs in a run's directory ------------------------------------

def script(sb, name, text):
    """An executable file in the run's directory (visible in the namespace)."""
    path = os.path.join(sb.dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)
    return path


def mask_recording_worker(sb, worker):
    """Makes the run's worker a script that writes the signal mask it was
    started with (its SigBlk line) to a file, whole, then execs worker.
    Python, not sh: dash clears the mask it was given when it starts.
    Returns the file's path."""
    mask_file = os.path.join(sb.dir, "worker-mask")
    sb.worker_path = script(sb, "worker", f"""#!/usr/bin/env python3
import os, sys
with open("/proc/self/status") as f:
    mask = next(line for line in f if line.startswith("SigBlk:"))
with open({mask_file!r} + ".new", "w") as f:
    f.write(mask)
os.rename({mask_file!r} + ".new", {mask_file!r})
os.execv({worker!r}, sys.argv)
""")
    return mask_file
