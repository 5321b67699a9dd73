"""The end-to-end fixture: the real quorLinkd, unchanged, in a private mount
namespace set up by sandbox/ns-run, with the stand-in worker (or a file of the
test's choice) at the worker path, a settings text of the test's choice, the
stand-in status tool reading link names from a directory the test changes
while the daemon runs, and a datagram socket at /dev/log.

Everything the daemon shows is recorded with the time it arrived here
(time.monotonic()): its syslog datagrams, parsed (LogLine), and the stand-in
worker's report lines on the daemon's standard output, parsed (WorkerEvent).
The wait_* methods block until something has been seen and fail the test with
the whole record when it does not come in time.

The log and the worker's lines come through two channels that nothing orders:
a datagram the daemon sent before it started a worker may still sit on the
log socket when the worker's first line has been recorded. So the log socket
is read only under the record's lock, and every look at the record (each
wait_* test, texts(), starts(), describe(), ...) first takes whatever is
already queued there. Whatever the daemon logged before an event that a test
has seen on another channel is then in the record.
"""

import dataclasses
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

# Filled in by run.py from the command line that CTest gives it.
paths = {"daemon": None, "worker": None, "status": None, "runner": None, "check": None}
# The build's QUORLINK_SANITIZE ("", "thread" or "address,undefined"), also
# from run.py: tests that cannot mix with a sanitizer's runtime look at it.
sanitize = ""

# The emulator (qemu-user) that runs the daemon when it is built for another
# CPU, or None; from run.py too.
emulator = None

STANDIN = object()  # "use the project's stand-in" for worker= and status=

WORKER = "/opt/quorLink/bin/loadbalance"

NOTICE_PRIORITY = 29  # LOG_DAEMON (24) | LOG_NOTICE (5)

_syslog_line = re.compile(rb"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^\[\s]+)\[(\d+)\]: (.*?)\n?\0?$", re.S)
# What the C library sends: "<29>", the local time as "Mmm dd hh:mm:ss ",
# "quorLinkd[PID]: " and the text, with nothing after it.
_exact_datagram = re.compile(rb"^<29>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d "
                             rb"[012]\d:[0-5]\d:[0-6]\d quorLinkd\[\d+\]: [^\n\0]*$")
_worker_line = re.compile(r"^loadbalance\[(\d+)\]: (\w+)(.*)$")
_worker_arg = re.compile(r'"((?:[^"\\]|\\.)*)"')
_worker_signal = re.compile(r"^ (\d+) from (-?\d+)( ignored)?$")


def _unescape(text):
    """Reverses the stand-in worker's quoting of one argument."""
    def one(match):
        escaped = match.group(1)
        return chr(int(escaped[1:], 16)) if escaped[0] == "x" else escaped
    return re.sub(r"\\(x[0-9a-f]{2}|.)", one, text)


def daemon_command(daemon=None):
    """The command that runs the daemon (or another build of it): the binary,
    behind the emulator when there is one."""
    return ([emulator] if emulator else []) + [daemon or paths["daemon"]]


def check_command(check=None):
    """The command that runs quorLinkd-check, behind the emulator when there
    is one."""
    return ([emulator] if emulator else []) + [check or paths["check"]]


@dataclasses.dataclass
class CheckRun:
    """What one run of quorLinkd-check gave."""
    status: int
    stdout: str
    stderr: str

    def lines(self, prefix):
        """The texts of its lines that begin with "prefix: "."""
        return [line[len(prefix) + 2:] for line in self.stdout.splitlines() if line.startswith(prefix + ": ")]

    def line(self, prefix):
        found = self.lines(prefix)
        return found[0] if len(found) == 1 else None


def settings_text(**keys):
    """A settings file: settings_text(MODE=2, USE_1ST=1) gives
    "MOD_QUORLINK_MODE=2\nMOD_QUORLINK_USE_1ST=1\n"."""
    return "".join(f"MOD_QUORLINK_{key}={value}\n" for key, value in keys.items())


def client_argv(server="", username="", password="", links=(), slaves=0, extmodem=False):
    """The worker's client-mode command line; links are the names passed."""
    argv = [WORKER, "-r", "/opt/quorLink/etc/up", "-i", "debond0", "-a", "-u", username, "-p", password,
            "-f", "/opt/quorLink/etc/cleanup", "autoclient", server]
    argv += ["+" + name for name in links]
    argv += [str(n) for n in range(1, slaves + 1)]
    if extmodem:
        argv.append("extmodem")
    return argv


@dataclasses.dataclass
class LogLine:
    time: float
    raw: bytes
    priority: int = -1
    ident: str = ""
    pid: int = -1
    text: str = ""


@dataclasses.dataclass
class WorkerEvent:
    time: float
    pid: int
    kind: str  # "argv", "signal" or "exit"
    argv: list = None
    signal: int = 0
    sender: int = 0
    ignored: bool = False
    status: int = 0


class Sandbox:
    """One daemon run. Typical use in a test:

        sb = Sandbox(self, settings="MOD_QUORLINK_MODE=2\\n...", links=("ppp0", None))
        start = sb.wait_worker_start()
        sb.set_link(1, "ppp1")
        sb.send(signal.SIGTERM)
        self.assertEqual(sb.wait_exit(), 0)

    settings: the settings file's text, or None for no settings file.
    links: the names the status tool reports for link 1 and link 2 at the
        start; None, "" or "N/A" for a link that is down.
    worker: STANDIN, a path of the test's own, or None for no file there.
    status: STANDIN, a path of the test's own, or None for no status tool.
    worker_env: extra environment for the daemon, and so for the worker
        (the stand-in's LOADBALANCE_* knobs).
    log_socket: the socket of a logger of the test's own (a real syslogd's),
        bound at /dev/log instead of the fixture's; nothing is recorded in
        self.log then.
    bin_dir: a directory bound over /usr/bin and /bin (ns-run --bin-dir).
    The daemon is started at once; the run is cleaned up when the test ends.
    """

    def __init__(self, test, settings="", links=("ppp0", "ppp1"), worker=STANDIN, status=STANDIN,
                 worker_env=None, start=True, log_socket=None, bin_dir=None):
        self.test = test
        self.log_socket = log_socket
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="quorlink-e2e-")
        test.addCleanup(self.close)
        self.state_dir = os.path.join(self.dir, "status")
        os.mkdir(self.state_dir)
        for link, name in zip((1, 2), links):
            self.set_link(link, name)

        self.settings_path = None
        if settings is not None:
            self.settings_path = os.path.join(self.dir, "settings")
            with open(self.settings_path, "w", newline="") as f:
                f.write(settings)
        self.worker_path = paths["worker"] if worker is STANDIN else worker
        self.status_path = paths["status"] if status is STANDIN else status
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("LOADBALANCE_")}
        self.env.update(worker_env or {})

        self.log = []
        self.worker = []
        self.stdout = []
        self.stderr = []
        self.exit_status = None
        self.exit_time = None
        self._changed = threading.Condition()
        self._log_stalled = False
        self._threads = []
        self.process = None
        self.pid = None
        self._pidfd = None
        if start:
            self.start()

    # ---- running ----------------------------------------------------------

    def start(self, command=None):
        """Starts the run; command: what to run in the daemon's place (a
        wrapper that ends up exec'ing it, keeping its pid), by default
        daemon_command()."""
        if self.log_socket:
            self.socket_path = self.log_socket
            self._socket = None
        else:
            self.socket_path = os.path.join(self.dir, "log.sock")
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._socket.bind(self.socket_path)
            self._socket.setblocking(False)
        pid_file = os.path.join(self.dir, "pid")
        daemon = command or daemon_command()
        command = self._runner_command() + ["--log-socket", self.socket_path, "--pid-file", pid_file]
        if self.bin_dir:
            command += ["--bin-dir", self.bin_dir]
        command += ["--"] + daemon
        self.started = time.monotonic()
        self.wall_offset = time.time() - self.started
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env)
        self._stopping = False
        self._spawn(self._read_log)
        self._spawn(self._read_stream, self.process.stdout, self.stdout, True)
        self._spawn(self._read_stream, self.process.stderr, self.stderr, False)
        self._spawn(self._reap)
        deadline = time.monotonic() + 10
        while self.pid is None:
            # Looked at before the file: a daemon that ends at once (a stop
            # pending from its starter) may take the runner with it right
            # after the pid was written.
            gone = time.monotonic() > deadline or self.process.poll() is not None
            try:
                with open(pid_file) as f:
                    self.pid = int(f.read())
            except (OSError, ValueError):
                if gone:
                    self.fail("the sandbox did not start")
                time.sleep(0.01)
        # Signals go through a pidfd: once the daemon has ended and been
        # reaped, its pid may soon belong to another test's process.
        try:
            self._pidfd = os.pidfd_open(self.pid)
        except ProcessLookupError:
            self._pidfd = None

    def _runner_command(self):
        """The runner with this sandbox's fixed paths bound."""
        command = [paths["runner"], "--status-state", self.state_dir]
        if self.worker_path:
            command += ["--worker", self.worker_path]
        if self.settings_path:
            command += ["--settings", self.settings_path]
        if self.status_path:
            command += ["--status", self.status_path]
        return command

    def run_check(self, timeout=60):
        """Runs quorLinkd-check beside this run: inside the daemon's own mount
        namespace while the daemon runs (so that it sees the daemon's worker),
        otherwise in a namespace of its own made as the daemon's would be.
        Returns a CheckRun."""
        if self.pid is not None and self.exit_status is None:
            command = ["nsenter", "-t", str(self.pid), "-m", "--"] + check_command()
        else:
            command = self._runner_command() + ["--"] + check_command()
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              env=self.env)
        return CheckRun(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))

    def note_worker(self, pid):
        """Leaves in the sandbox's /run what a daemon killed while pid was
        its worker leaves: the note naming that very process (its pid, its
        start time, its pid namespace), root's, mode 0600."""
        with open(f"/proc/{pid}/stat") as f:
            start_time = f.read().rsplit(")", 1)[1].split()[19]
        namespace = os.stat(f"/proc/{pid}/ns/pid").st_ino
        lines = ["quorLinkd none", f"loadbalance {pid} {start_time} {namespace}"]
        text = "".join(line.ljust(79) + "\n" for line in lines)
        subprocess.run(["nsenter", "-t", str(self.pid), "-m", "--", "sh", "-c",
                        "umask 077; cat >/var/run/quorLinkd.worker"], input=text.encode(), check=True)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _read_log(self):
        while self._socket is not None and not self._stopping:
            try:
                ready, _, _ = select.select([self._socket], [], [], 0.1)
            except (OSError, ValueError):
                return
            if ready:
                with self._changed:
                    if self._take_queued_log():
                        self._changed.notify_all()
                    elif self._log_stalled:
                        self._changed.wait(0.05)  # the datagrams stay queued

    def _take_queued_log(self):
        """Moves every datagram already queued on the log socket into the
        record. Called with the record's lock held, and the socket is read
        nowhere else, so a datagram is either still queued or in self.log."""
        took = False
        while self._socket is not None and not self._log_stalled:
            try:
                raw = self._socket.recv(65536)
            except OSError:  # nothing queued (EAGAIN), or the socket is closed
                return took
            line = LogLine(time.monotonic(), raw)
            match = _syslog_line.match(raw)
            if match:
                line.priority = int(match.group(1))
                line.ident = match.group(2).decode(errors="replace")
                line.pid = int(match.group(3))
                line.text = match.group(4).decode(errors="replace")
            self.log.append(line)
            took = True
        return took

    def stall_log(self, stalled=True):
        """Makes the logger stop reading (as one stopped with SIGSTOP, or stuck
        writing to flash), or read again: while stalled, datagrams stay queued
        on the socket, and once its queue is full the daemon's sends find no
        room."""
        with self._changed:
            self._log_stalled = stalled
            self._changed.notify_all()

    def _read_stream(self, stream, lines, from_worker):
        for raw in stream:
            now = time.monotonic()
            text = raw.decode(errors="replace").rstrip("\n")
            with self._changed:
                lines.append((now, text))
                if from_worker:
                    event = self._parse_worker_line(now, text)
                    if event:
                        self.worker.append(event)
                self._changed.notify_all()

    @staticmethod
    def _parse_worker_line(now, text):
        match = _worker_line.match(text)
        if not match:
            return None
        event = WorkerEvent(now, int(match.group(1)), match.group(2))
        rest = match.group(3)
        if event.kind == "argv":
            event.argv = [_unescape(a) for a in _worker_arg.findall(rest)]
        elif event.kind == "signal":
            sig = _worker_signal.match(rest)
            if sig:
                event.signal, event.sender, event.ignored = int(sig.group(1)), int(sig.group(2)), bool(sig.group(3))
        elif event.kind == "exit":
            event.status = int(rest)
        return event

    def _reap(self):
        status = self.process.wait()
        with self._changed:
            self.exit_time = time.monotonic()
            self.exit_status = status
            self._changed.notify_all()

    def close(self):
        if self.process and self.process.poll() is None:
            self._signal(signal.SIGKILL)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stopping = True
        for thread in self._threads:
            thread.join(timeout=5)
        if self.process:
            self.process.stdout.close()
            self.process.stderr.close()
        if getattr(self, "_socket", None):
            self._socket.close()
        if getattr(self, "_pidfd", None) is not None:
            os.close(self._pidfd)
            self._pidfd = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- acting on the run -------------------------------------------------

    def send(self, sig):
        """Sends a signal to the daemon itself (not through the runner)."""
        self._signal(sig)

    def _signal(self, sig):
        if getattr(self, "_pidfd", None) is None:
            return
        try:
            signal.pidfd_send_signal(self._pidfd, sig)
        except ProcessLookupError:
            pass

    def set_link(self, link, name):
        """What the status tool reports for link 1 or 2 from now on: a name,
        or None / "" / "N/A" for a link that is down. The file is replaced
        whole, so a probe never sees it half written."""
        path = os.path.join(self.state_dir, f"link{link}")
        self._replace(path, "" if name is None else name + "\n")

    def set_status_delay(self, seconds):
        """Makes every status call sleep this long first; None for no delay."""
        path = os.path.join(self.state_dir, "delay")
        if seconds is None:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        else:
            self._replace(path, f"{seconds}\n")

    @staticmethod
    def _replace(path, text):
        with open(path + ".new", "w", newline="") as f:
            f.write(text)
        os.replace(path + ".new", path)

    # ---- looking at the record ---------------------------------------------

    def since(self, moment):
        return moment - self.started

    def texts(self):
        with self._changed:
            self._take_queued_log()
            return [line.text for line in self.log]

    def log_lines(self):
        """The LogLines recorded so far, with everything queued taken first."""
        with self._changed:
            self._take_queued_log()
            return list(self.log)

    def starts(self):
        """The worker's starts, as WorkerEvents of kind "argv", in order."""
        with self._changed:
            self._take_queued_log()
            return [e for e in self.worker if e.kind == "argv"]

    def worker_signals(self, pid=None):
        with self._changed:
            self._take_queued_log()
            return [e for e in self.worker if e.kind == "signal" and pid in (None, e.pid)]

    def status_calls(self):
        """(link, monotonic time) of every status tool call so far."""
        try:
            with open(os.path.join(self.state_dir, "calls")) as f:
                rows = [line.split() for line in f]
        except FileNotFoundError:
            return []
        return [(int(link), float(stamp) - self.wall_offset) for link, stamp in rows]

    def namespace_pids(self):
        """The pids of every process in the daemon's mount namespace."""
        try:
            namespace = os.readlink(f"/proc/{self.pid}/ns/mnt")
        except OSError:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/ns/mnt") == namespace:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def describe(self):
        with self._changed:
            self._take_queued_log()
            events = [(line.time, "log    " + (line.text if line.ident else repr(line.raw))) for line in self.log]
            events += [(t, "stdout " + text) for t, text in self.stdout]
            events += [(t, "stderr " + text) for t, text in self.stderr]
        events.sort(key=lambda e: e[0])
        lines = [f"  {self.since(t):7.3f}  {text}" for t, text in events]
        lines.append(f"  exit status: {self.exit_status}")
        return f"daemon pid {self.pid}, record:\n" + "\n".join(lines)

    def fail(self, message):
        self.test.fail(f"{message}\n{self.describe()}")

    # ---- waiting -----------------------------------------------------------

    def wait_until(self, predicate, timeout, what):
        """Waits until predicate() (called with the record locked) returns a
        true value, and returns it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                self._take_queued_log()
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(min(left, 0.2))
        self.fail(f"timed out after {timeout} s waiting for {what}")

    def wait_log(self, text, occurrence=1, timeout=10):
        """The occurrence-th log line whose text is exactly text."""
        def found():
            hits = [line for line in self.log if line.text == text]
            return hits[occurrence - 1] if len(hits) >= occurrence else None
        return self.wait_until(found, timeout, f"log line {occurrence} of {text!r}")

    def wait_worker_start(self, occurrence=1, timeout=10):
        def found():
            hits = [e for e in self.worker if e.kind == "argv"]
            return hits[occurrence - 1] if len(hits) >= occurrence else None
        return self.wait_until(found, timeout, f"worker start {occurrence}")

    def wait_worker_exit(self, pid, timeout=10):
        return self.wait_until(lambda: next((e for e in self.worker if e.kind == "exit" and e.pid == pid), None),
                               timeout, f"the exit of worker {pid}")

    def wait_exit(self, timeout=15):
        """The runner's exit status, which is the daemon's."""
        self.wait_until(lambda: self.exit_status is not None, timeout, "the daemon's exit")
        # The runner exits after the daemon and everything else in its
        # namespace: the output streams are at their end once it has, and
        # every datagram is queued on the log socket.
        for thread in self._threads[1:]:
            thread.join(timeout=5)
        with self._changed:
            self._take_queued_log()
        return self.exit_status

    def stop_timed(self, sig=signal.SIGTERM, timeout=15):
        """Sends sig and waits for the daemon's exit: (exit status, seconds
        from the signal to the exit)."""
        sent = time.monotonic()
        self.send(sig)
        status = self.wait_exit(timeout)
        return status, self.exit_time - sent

    # ---- checks shared by many tests ---------------------------------------

    def stop_and_check(self, start, sig=signal.SIGTERM):
        """Stops a run whose only worker so far (start) runs, and checks the
        orderly end: one SIGTERM line naming that worker and the signal, the
        worker ends, "loadbalance terminated", exit status 0, no other worker,
        and the checks below."""
        test = self.test
        self.send(sig)
        test.assertEqual(self.wait_exit(), 0, self.describe())
        test.assertEqual(self.texts()[-2:], [f"sending SIGTERM to loadbalance({start.pid}) due to signal {int(sig)}",
                                             "loadbalance terminated"], self.describe())
        test.assertEqual(len(self.starts()), 1, self.describe())
        self.check_log_lines()
        self.check_worker_accepted()
        self.check_nothing_left()

    def check_log_lines(self):
        """Every datagram is exactly what the C library's syslog() sends for a
        notice of facility daemon from quorLinkd with the daemon's pid: the
        priority, the time stamp, the identity and pid, the text, and nothing
        after it (no line end, no NUL), whatever C library the daemon was
        built with."""
        with self._changed:
            self._take_queued_log()
            bad = [line.raw for line in self.log
                   if (line.priority, line.ident, line.pid) != (NOTICE_PRIORITY, "quorLinkd", self.pid)
                   or not _exact_datagram.match(line.raw)]
        if bad:
            self.fail(f"log datagrams not of the form <29>Mmm dd hh:mm:ss quorLinkd[{self.pid}]: TEXT: {bad}")

    def check_nothing_left(self):
        """The daemon left no process behind in its namespace (the runner kills
        and names any it finds once the daemon has ended)."""
        with self._changed:
            left = [text for _t, text in self.stderr if text.startswith("ns-run: killing")]
        if left:
            self.fail("processes outlived the daemon")

    def check_worker_accepted(self):
        """No worker refused its command line (the stand-in exits 2 then)."""
        with self._changed:
            refused = [e for e in self.worker if e.kind == "exit" and e.status == 2]
        if refused:
            self.fail("the stand-in worker refused its command line")
