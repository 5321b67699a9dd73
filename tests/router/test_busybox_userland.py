"""The daemon with a router's userland: in its namespace /usr/bin (and so
/bin/sh, awk and every other tool the status probes run) holds only BusyBox's
applets and the status tool, and the system logger is a real one, BusyBox
`syslogd -n -O FILE`, whose socket is bound at /dev/log. The checks read the
logger's file: facility and priority "daemon.notice", the tag
"quorLinkd[PID]:" with the daemon's pid, and the exact texts in their order.

Not covered here: the daemon built for the router's CPU or against musl (this
runs the build under test, normally the native one); BusyBox init and
start-stop-daemon (the init scripts have tests of their own); a logger that
stalls.
"""

import dataclasses
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import sandbox_fixture
from sandbox_fixture import Sandbox, client_argv, paths, settings_text

BUSYBOX = shutil.which("busybox")

# BusyBox syslogd's file lines: "Mon DD HH:MM:SS HOST FACILITY.PRIORITY MESSAGE".
_file_line = re.compile(r"^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ (\w+\.\w+) (.*)$")
_daemon_message = re.compile(r"^quorLinkd\[(\d+)\]: (.*)$")

LOG_TIMEOUT = 30  # seconds for a line to reach the logger's file
START_TIMEOUT = 30  # seconds for a worker start, pauses and probes included


def make_busybox_bin(directory, status):
    """A bin directory as on a BusyBox router: the busybox binary, a link per
    applet (busybox --install -s), and the status tool."""
    os.makedirs(directory)
    shutil.copy2(BUSYBOX, os.path.join(directory, "busybox"))
    subprocess.run([os.path.join(directory, "busybox"), "--install", "-s", directory], check=True)
    os.symlink(status, os.path.join(directory, "status"))
    if sandbox_fixture.emulator:
        # The emulator that runs a daemon built for another CPU is the build
        # machine's, not the router's; it stays where the daemon's command
        # names it.
        emulator = sandbox_fixture.emulator
        if os.path.dirname(emulator) in ("/usr/bin", "/bin"):
            shutil.copy2(emulator, os.path.join(directory, os.path.basename(emulator)))
    return directory


class BusyBoxSyslogd:
    """BusyBox syslogd in a mount namespace of its own, in which a directory
    of the test is bound at /dev: its /dev/log is a socket in that directory,
    which the daemon's sandbox then binds at its own /dev/log."""

    def __init__(self, test, directory):
        self.test = test
        self.file = os.path.join(directory, "messages")
        dev = os.path.join(directory, "dev")
        os.mkdir(dev)
        self.socket = os.path.join(dev, "log")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             'mount --bind "$0" /dev && exec "$1" syslogd -n -O "$2"', dev, BUSYBOX, self.file],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        test.addCleanup(self.close)
        deadline = time.monotonic() + 10
        while not self._listening():
            if time.monotonic() > deadline or self.process.poll() is not None:
                test.fail(f"BusyBox syslogd did not start: {self._output()}")
            time.sleep(0.02)

    def _listening(self):
        try:
            return stat.S_ISSOCK(os.stat(self.socket).st_mode)
        except FileNotFoundError:
            return False

    def _output(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stdout.read().decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def lines(self):
        """(facility.priority, message) of every line in the file so far."""
        try:
            with open(self.file, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        # Only whole lines: the last one may still be being written.
        found = []
        for line in text.split("\n")[:-1]:
            match = _file_line.match(line)
            found.append((match.group(1), match.group(2)) if match else ("?", line))
        return found

    def daemon_lines(self):
        """(facility.priority, pid, text) of the daemon's lines, in order."""
        found = []
        for level, message in self.lines():
            match = _daemon_message.match(message)
            if match:
                found.append((level, int(match.group(1)), match.group(2)))
        return found

    def flush(self, timeout=LOG_TIMEOUT):
        """Returns once the logger has written every line sent to it before
        this call: it reads its socket in order, so a marker sent now comes
        out after them."""
        marker = f"end of run {time.monotonic()}"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(f"<14>quorlink-test: {marker}".encode(), self.socket)
        deadline = time.monotonic() + timeout
        while not any(message.endswith(marker) for _l, message in self.lines()):
            if time.monotonic() > deadline:
                self.test.fail(f"timed out after {timeout} s waiting for the logger to catch up\n{self.describe()}")
            time.sleep(0.05)

    def describe(self):
        return "the logger's file:\n" + "\n".join(f"  {level} {message}" for level, message in self.lines())

    def wait_daemon_line(self, text, occurrence=1, timeout=LOG_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if sum(1 for _l, _p, t in self.daemon_lines() if t == text) >= occurrence:
                return
            if time.monotonic() > deadline:
                self.test.fail(f"timed out after {timeout} s waiting for line {occurrence} of {text!r} "
                               f"in the logger's file\n{self.describe()}")
            time.sleep(0.05)


# ---- the cases ----------------------------------------------------------------
# Each case runs the daemon once and stops it with SIGTERM once its steps are
# done; "expected" is every line the daemon must have logged, in order, where
# {w1} and {w2} stand for the first and second worker's pid.

def steps_stop(run):
    run.sb.wait_worker_start(timeout=START_TIMEOUT)


def steps_restart(run):
    # The worker ends (killed from outside); the daemon starts another one
    # after its pause.
    first = run.sb.wait_worker_start(timeout=START_TIMEOUT)
    os.kill(first.pid, signal.SIGKILL)
    run.sb.wait_worker_start(2, timeout=START_TIMEOUT)


def steps_client_wait(run):
    # Link 1 is down at the start: the daemon waits for it, probing through
    # BusyBox sh and awk, and starts the worker once it has a name.
    run.syslog.wait_daemon_line("Waiting for interfaces")
    run.sb.set_link(1, "ppp3")
    start = run.sb.wait_worker_start(timeout=START_TIMEOUT)
    run.test.assertEqual(start.argv, client_argv(server="10.0.0.1", username="u", password="p", links=["ppp3"]),
                         run.sb.describe())


def steps_rename(run):
    first = run.sb.wait_worker_start(timeout=START_TIMEOUT)
    run.test.assertEqual(first.argv, client_argv(server="10.0.0.1", links=["ppp0"]), run.sb.describe())
    run.sb.set_link(1, "ppp7")
    second = run.sb.wait_worker_start(2, timeout=START_TIMEOUT)
    run.test.assertEqual(second.argv, client_argv(server="10.0.0.1", links=["ppp7"]), run.sb.describe())


@dataclasses.dataclass
class Case:
    name: str
    settings: str
    links: tuple
    steps: object
    expected: list


STOP_LINES = ["sending SIGTERM to loadbalance({last}) due to signal 15", "loadbalance terminated"]

CASES = [
    Case("start_and_stop", settings_text(SLAVEID=7), ("ppp0", "ppp1"), steps_stop,
         ["starting quorLink", "Starting loadbalance"] + STOP_LINES),
    Case("restart_after_the_worker_ends", settings_text(SLAVEID=7), ("ppp0", "ppp1"), steps_restart,
         ["starting quorLink", "Starting loadbalance", "loadbalance terminated",
          "starting quorLink", "Starting loadbalance"] + STOP_LINES),
    Case("client_waits_for_its_link", settings_text(MODE=2, ISERVERIP="10.0.0.1", USERNAME="u", PASSWORD="p",
                                                    USE_1ST=1),
         (None, None), steps_client_wait,
         ["starting quorLink", "Starting loadbalance", "Waiting for interfaces", "Found ppp3"] + STOP_LINES),
    Case("rename_restarts_the_worker", settings_text(MODE=2, ISERVERIP="10.0.0.1", USE_1ST=1),
         ("ppp0", None), steps_rename,
         ["starting quorLink", "Starting loadbalance", "Waiting for interfaces", "Found ppp0",
          "change of ppp interface name was detected", "sending SIGKILL to loadbalance", "loadbalance terminated",
          "starting quorLink", "Starting loadbalance", "Waiting for interfaces", "Found ppp7"] + STOP_LINES),
]


@dataclasses.dataclass
class Run:
    test: unittest.TestCase
    sb: Sandbox
    syslog: BusyBoxSyslogd


@unittest.skipUnless(BUSYBOX, "busybox is not installed (Debian package busybox)")
class BusyBoxUserland(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorlink-router-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = make_busybox_bin(os.path.join(self.dir, "bin"), paths["status"])

    def sandbox(self, syslog, **options):
        # A router's search path; every directory on it that exists here is
        # covered by the BusyBox bin, or holds none of the probes' tools.
        env = {"PATH": "/usr/bin:/bin"}
        return Sandbox(self, log_socket=syslog.socket, bin_dir=self.bin, worker_env=env, **options)

    def test_userland_is_busybox(self):
        """What the daemon's probes run is BusyBox's: /bin/sh and the awk it
        finds."""
        result = subprocess.run(
            [paths["runner"], "--bin-dir", self.bin, "--", "/bin/sh", "-c",
             'readlink /proc/$$/exe; readlink -f "$(command -v awk)"; readlink -f /usr/bin/status'],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        busybox = os.path.join(self.bin, "busybox")
        self.assertEqual(result.stdout.split("\n")[:3], [busybox, busybox, os.path.realpath(paths["status"])],
                         result.stderr)

    def run_case(self, case):
        syslog = BusyBoxSyslogd(self, self.dir)
        sb = self.sandbox(syslog, settings=case.settings, links=case.links)
        case.steps(Run(self, sb, syslog))
        starts = sb.starts()
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(timeout=30), 0, sb.describe() + "\n" + syslog.describe())
        sb.check_worker_accepted()
        sb.check_nothing_left()

        pids = {"w1": starts[0].pid, "w2": starts[-1].pid, "last": starts[-1].pid}
        expected = [text.format(**pids) for text in case.expected]
        # The daemon has ended, so everything it logged is in the logger's
        # queue already.
        syslog.flush()
        lines = syslog.daemon_lines()
        context = f"{sb.describe()}\n{syslog.describe()}"
        self.assertEqual([text for _l, _p, text in lines], expected, context)
        self.assertEqual({(level, pid) for level, pid, _t in lines}, {("daemon.notice", sb.pid)}, context)


def _add_case(case):
    def test(self):
        self.run_case(case)
    test.__doc__ = f"{case.name.replace('_', ' ')}: the logger's file holds exactly the expected lines"
    test.ctest_timeout = 180
    setattr(BusyBoxUserland, "test_" + case.name, test)


for _case in CASES:
    _add_case(_case)
del _case
