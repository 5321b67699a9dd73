#!/usr/bin/env python3
"""Measures quorLinkd beside runit's runsv and s6's s6-supervise, all
supervising the same stand-in worker in the same run, and prints one table.
Started by bench/run, which builds the binaries and installs the peers; the
"Benchmark" section of the project's README.md says what each figure means.

Every time is taken by this one process on CLOCK_MONOTONIC, as events reach
it: the stand-in worker writes a line to its standard output (a pipe to this
process) when it starts, when a signal reaches it and when it exits, and a
pidfd of each supervisor becomes readable when the supervisor has exited.
The figures therefore include the few tens of microseconds a line takes to
get here, alike for every supervisor.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

WORKER_LINE = re.compile(rb"loadbalance\[(\d+)\]: (argv|signal (\d+) from (-?\d+)|exit (-?\d+))")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def now():
    return time.monotonic_ns()


def process_cpu_ns(pid):
    """All threads' CPU time of a process, living and ended, in ns: the
    kernel's per-process CPU clock (what clock_getcpuclockid(pid) gives)."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def thread_cpu_ns(pid, tid):
    """One thread's time on a CPU, in ns, or None without schedstats."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # fields from the third on


def children_cpu_ticks(pid):
    """CPU of reaped children (cutime + cstime), in clock ticks."""
    fields = stat_fields(pid)
    return int(fields[13]) + int(fields[14])


def voluntary_switches(pid, tid):
    """How often a thread has gone to sleep: each wake-up of a thread that
    sleeps in a wait ends in one more. 0 for a thread that has gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def thread_ids(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))


def thread_name(pid, tid, tids=None):
    """main, or the thread's place among the process's threads (thread 2,
    ...; among tids when given): the same name in every run."""
    tids = tids if tids is not None else thread_ids(pid)
    return "main" if tid == pid else f"thread {sorted(tids).index(tid) + 1}"


def memory_sample(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    private = dirty = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Private_Clean", "Private_Dirty"):
                private += int(value.split()[0])
            if key == "Private_Dirty":
                dirty += int(value.split()[0])
    return {
        "rss_kb": int(status["VmRSS"][0]),
        "private_kb": private,
        "private_dirty_kb": dirty,
        "threads": int(status["Threads"][0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


class Event:
    __slots__ = ("t", "kind", "worker", "signal")

    def __init__(self, t, kind, worker, sig=None):
        self.t, self.kind, self.worker, self.signal = t, kind, worker, sig


class Supervised:
    """One running supervisor: its process, the stand-in's report pipe, a
    pidfd that turns readable when the supervisor has exited and, for
    quorLinkd, the socket that stands in for /dev/log."""

    def __init__(self, bench, config, worker_env):
        self.bench, self.config = bench, config
        self.name = config["name"]
        self.events = []
        self.gone_at = None
        self.log_lines = []
        self.scratch = tempfile.mkdtemp(prefix=f"bench-{self.name}.", dir=bench.scratch)
        self.pending = b""
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        self.report_fd = read_end
        self.log_socket = None
        self.stderr = open(os.path.join(self.scratch, "stderr"), "wb")
        env = dict(os.environ)
        for key in ("LOADBALANCE_EXIT_AFTER_MS", "LOADBALANCE_TERM_GRACE_MS"):
            env.pop(key, None)
        if config["kind"] == "ours":
            env.update(worker_env)  # the daemon hands its environment to the worker
            sock_path = os.path.join(self.scratch, "log.sock")
            self.log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.log_socket.bind(sock_path)
            self.log_socket.setblocking(False)
            pid_file = os.path.join(self.scratch, "pid")
            argv = [bench.ns_run, "--worker", bench.worker, "--settings", config["settings"],
                    "--log-socket", sock_path, "--pid-file", pid_file]
            if config.get("status_state"):
                argv += ["--status", bench.status_tool, "--status-state", config["status_state"]]
            argv += ["--"] + ([bench.no_pidfd] if config.get("no_pidfd") else []) + [config["copy"]]
        elif config["kind"] == "minimal":
            env.update(worker_env)
            argv = [config["copy"], bench.worker, "slave", "1"]
        elif config["kind"] == "prober":
            env["STATUS_STANDIN_DIR"] = bench.status_state
            argv = [config["copy"]] + config.get("options", []) + [bench.status_tool]
        elif config["kind"] == "direct":
            env.update(worker_env)
            argv = [bench.worker, "slave", "1"]
        else:
            # The service directory where a router keeps it, on a tmpfs: the
            # peers write their status files there at every change of state.
            service = tempfile.mkdtemp(prefix=f"{self.name}.", dir=bench.service_root)
            run = os.path.join(service, "run")
            if config["kind"] == "peer":
                # The run file is the worker itself, exec'd with no
                # arguments (the stand-in takes them from LOADBALANCE_ARGS)
                # and the peer's environment, which it hands on.
                env.update(worker_env)
                env["LOADBALANCE_ARGS"] = "slave 1"
                os.symlink(bench.worker, run)
            else:
                settings = "".join(f"{k}={v} " for k, v in worker_env.items())
                with open(run, "w") as f:
                    f.write(f"#!/bin/sh\nexec env {settings}{bench.worker} slave 1\n")
                os.chmod(run, 0o755)
            argv = [config["binary"], service]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=write_end, stderr=self.stderr,
                                        env=env, start_new_session=True)
        os.close(write_end)
        if config["kind"] == "ours":
            deadline = time.monotonic() + 10
            self.pid = None
            while self.pid is None:
                try:
                    with open(pid_file) as f:
                        self.pid = int(f.read().strip())
                except (OSError, ValueError):
                    if time.monotonic() > deadline or self.process.poll() is not None:
                        raise RuntimeError(f"{self.name}: ns-run did not start (see {self.stderr.name})")
                    time.sleep(0.005)
        else:
            self.pid = self.process.pid
        self.pidfd = os.pidfd_open(self.pid)
        bench.running.append(self)

    # -- events ------------------------------------------------------------

    def on_report(self, t):
        data = os.read(self.report_fd, 65536)
        if not data:
            self.bench.unwatch(self.report_fd)
            return
        lines = (self.pending + data).split(b"\n")
        self.pending = lines.pop()
        for line in lines:
            m = WORKER_LINE.search(line)
            if not m:
                continue
            worker = int(m.group(1))
            if m.group(2) == b"argv":
                self.events.append(Event(t, "start", worker))
            elif m.group(3) is not None:
                self.events.append(Event(t, "signal", worker, int(m.group(3))))
            else:
                self.events.append(Event(t, "exit", worker))

    def on_log(self, t):
        while True:
            try:
                self.log_lines.append((t, self.log_socket.recv(65536)))
            except BlockingIOError:
                return

    def on_gone(self, t):
        if self.gone_at is None:
            self.gone_at = t
        self.bench.unwatch(self.pidfd)

    def first(self, kind, after, sig=None):
        for e in self.events:
            if e.kind == kind and e.t > after and (sig is None or e.signal == sig):
                return e
        return None

    # -- control -----------------------------------------------------------

    def stop(self, timeout=15):
        """SIGTERM to the supervisor; returns (request → worker SIGTERM,
        request → supervisor gone) in ns, either None if it did not happen."""
        t0 = now()
        os.kill(self.pid, signal.SIGTERM)
        self.bench.pump_until(lambda: self.gone_at is not None, timeout)
        term = self.first("signal", t0, signal.SIGTERM)
        result = (term.t - t0 if term else None, self.gone_at - t0 if self.gone_at else None)
        self.reap()
        return result

    def reap(self):
        if self.gone_at is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        # Whatever the supervisor had left running in its session.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.bench.pump(0)
        for fd in (self.report_fd, self.pidfd):
            self.bench.unwatch(fd)
            os.close(fd)
        if self.log_socket:
            self.bench.unwatch(self.log_socket.fileno())
            self.log_socket.close()
        self.stderr.close()
        self.bench.running.remove(self)


class Bench:
    def __init__(self, args):
        self.args = args
        self.ns_run, self.worker, self.daemon = args.ns_run, args.worker, args.daemon
        self.status_tool = args.status_tool
        self.no_pidfd = args.no_pidfd
        self.scratch = tempfile.mkdtemp(prefix="quorlink-bench.")
        self.service_root, self.service_fs, self.mounted = self.tmpfs_for_services()
        self.poller = select.poll()
        self.handlers = {}
        self.running = []
        self.configs = self.make_configs()
        self.own_copies()

    def tmpfs_for_services(self):
        """A tmpfs of the bench's own for the peers' service directories
        (as on a router, where they live in RAM), or /dev/shm when no tmpfs
        can be mounted; the file system's type is printed."""
        folder = os.path.join(self.scratch, "services")
        os.mkdir(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "bench-services", folder],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if not mounted and os.path.isdir("/dev/shm"):
            folder = tempfile.mkdtemp(prefix="quorlink-bench-services.", dir="/dev/shm")
        kind = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True).stdout.strip()
        return folder, kind or "unknown", folder if mounted else None

    def own_copies(self):
        """A copy of its own for each column that runs a binary of this
        project, as each peer is the one process running its binary: two
        columns on one file would share its code pages, and each would look
        smaller than it is. The copies are made once, before anything runs,
        and written out (sync): a freshly written file's pages are dirty in
        the page cache, and a process running from it has its very code
        counted as Private_Dirty, which the peers' installed, clean binaries
        never show."""
        for c in self.configs:
            source = c.get("daemon") if c["kind"] == "ours" else c.get("binary")
            if c.get("missing") or c["kind"] not in ("ours", "minimal", "prober") or not source:
                continue
            folder = os.path.join(self.scratch, "bin-" + c["name"])
            os.mkdir(folder)
            c["copy"] = os.path.join(folder, os.path.basename(source))
            shutil.copy2(source, c["copy"])
        os.sync()

    def make_configs(self):
        slave_settings = os.path.join(self.scratch, "settings-slave")
        with open(slave_settings, "w") as f:
            f.write("MOD_QUORLINK_MODE=0\nMOD_QUORLINK_SLAVEID=1\n")
        client_settings = os.path.join(self.scratch, "settings-client")
        with open(client_settings, "w") as f:
            f.write('MOD_QUORLINK_MODE=2\nMOD_QUORLINK_ISERVERIP="192.0.2.1"\nMOD_QUORLINK_USERNAME="bench"\n'
                    'MOD_QUORLINK_PASSWORD="bench"\nMOD_QUORLINK_USE_1ST=1\nMOD_QUORLINK_USE_2ND=1\n'
                    "MOD_QUORLINK_SLAVES=2\nMOD_QUORLINK_NONVARNO=0\n")
        state = os.path.join(self.scratch, "status-state")
        os.mkdir(state)
        for link, name in (("link1", "ppp0"), ("link2", "ppp1")):
            with open(os.path.join(state, link), "w") as f:
                f.write(name + "\n")
        self.status_state = state
        configs = [
            {"name": "ours-slave", "title": "quorLinkd slave", "short": "slave", "kind": "ours", "settings": slave_settings,
             "daemon": self.daemon},
            {"name": "ours-client", "title": "quorLinkd client", "short": "client", "kind": "ours", "settings": client_settings,
             "status_state": state, "daemon": self.daemon},
        ]
        # The router build (static, musl) of the same sources, run the same way.
        musl_missing = self.args.musl_missing or ("" if self.args.musl_daemon else "not built")
        configs += [
            {"name": "musl-slave", "title": "musl slave", "short": "musl slave", "kind": "ours",
             "settings": slave_settings, "daemon": self.args.musl_daemon, "missing": musl_missing},
            {"name": "musl-client", "title": "musl client", "short": "musl client", "kind": "ours",
             "settings": client_settings, "status_state": state, "daemon": self.args.musl_daemon,
             "missing": musl_missing},
        ]
        # The peers as their users write a run file: the worker exec'd
        # directly; and, in columns of their own that no ratio uses, through
        # #!/bin/sh and env, two execs more per start.
        for name, binary, missing in (("runsv", self.args.runsv, self.args.runsv_missing),
                                      ("s6-supervise", self.args.s6_supervise, self.args.s6_missing)):
            configs.append({"name": name, "title": name, "kind": "peer", "binary": binary, "missing": missing})
        for name, binary, missing in (("runsv-sh", self.args.runsv, self.args.runsv_missing),
                                      ("s6-sh", self.args.s6_supervise, self.args.s6_missing)):
            configs.append({"name": name, "title": name.replace("-sh", "") + " via sh", "kind": "peer-sh",
                            "binary": binary, "missing": missing})
        # The floors: two small C programs that do only the work itself
        # (bench/min_supervise.c, bench/min_probe.c), and the worker run by
        # the bench itself and signalled directly, which is what the bench's
        # own path (the signal, the report line, the pidfd) adds to every
        # stop figure.
        # Each floor is built with each C library; a column of quorLinkd is
        # divided by the floors of its own C library.
        for libc, prefix, supervise, probe in (("glibc", "", self.args.min_supervise, self.args.min_probe),
                                               ("musl", "musl-", self.args.musl_min_supervise,
                                                self.args.musl_min_probe)):
            configs += [
                {"name": f"{prefix}min-supervise", "title": f"{prefix}minimal supervisor", "kind": "minimal",
                 "libc": libc, "binary": supervise, "missing": "" if supervise else "not built"},
                {"name": f"{prefix}min-probe", "title": f"{prefix}minimal prober", "kind": "prober",
                 "libc": libc, "binary": probe, "missing": "" if probe else "not built"},
                {"name": f"{prefix}min-probe-wait", "title": f"{prefix}minimal prober, one wait", "kind": "prober",
                 "libc": libc, "binary": probe, "options": ["--one-wait"], "missing": "" if probe else "not built"},
            ]
        configs.append({"name": "direct", "title": "worker alone", "kind": "direct"})
        for c in configs:
            c.setdefault("libc", "musl" if c["name"].startswith("musl") else "glibc")
        # Each of quorLinkd's columns again as on a kernel before 5.3: run
        # under a seccomp filter that refuses the pidfd calls (ENOSYS), so
        # that the daemon takes its other path, beside the one it takes here.
        twins = []
        for c in configs:
            twins.append(c)
            if c["kind"] == "ours":
                mode = c["name"].rsplit("-", 1)
                twins.append(dict(c, name=f"{mode[0]}-nopidfd-{mode[1]}", title=c["title"] + " no pidfd",
                                  short=c["short"] + " no pidfd", no_pidfd=True,
                                  missing=c.get("missing") or self.args.no_pidfd_missing
                                  or ("" if self.args.no_pidfd else "not built")))
        configs = twins
        if self.args.only:
            wanted = self.args.only.split(",")
            configs = [c for c in configs if c["name"] in wanted]
        return configs

    def available(self, phase=None):
        """The columns that can run; for a phase ("stop", "restart",
        "steady"), those that take part in it: the prober starts no worker
        and so is neither stopped nor restarted, and the worker alone is
        only signalled."""
        wanted = {"stop": ("ours", "peer", "peer-sh", "minimal", "direct"),
                  "restart": ("ours", "peer", "peer-sh", "minimal"),
                  "crowd": ("ours", "minimal"),
                  "steady": ("ours", "peer", "minimal", "prober")}.get(phase)
        return [c for c in self.configs if not c.get("missing") and (wanted is None or c["kind"] in wanted)]

    # -- event loop ----------------------------------------------------------

    def watch(self, fd, handler):
        self.handlers[fd] = handler
        self.poller.register(fd, select.POLLIN)

    def unwatch(self, fd):
        if self.handlers.pop(fd, None) is not None:
            self.poller.unregister(fd)

    def pump(self, timeout_s):
        for fd, _ in self.poller.poll(max(0, int(timeout_s * 1000))):
            t = now()
            handler = self.handlers.get(fd)
            if handler:
                handler(t)

    def pump_until(self, done, timeout_s):
        deadline = time.monotonic() + timeout_s
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # done() can only change when an event has come in, so the
            # bench sleeps until one comes (or the deadline): it wakes no
            # more often than the columns it measures give it cause to.
            self.pump(left)
        return True

    def pump_for(self, seconds):
        self.pump_until(lambda: False, seconds)

    def start(self, config, worker_env=None):
        s = Supervised(self, config, worker_env or {})
        self.watch(s.report_fd, s.on_report)
        self.watch(s.pidfd, s.on_gone)
        if s.log_socket:
            self.watch(s.log_socket.fileno(), s.on_log)
        return s

    def start_all(self, phase, worker_env=None):
        started = [self.start(c, worker_env) for c in self.available(phase)]
        with_worker = [s for s in started if s.config["kind"] != "prober"]
        ok = self.pump_until(lambda: all(s.first("start", 0) for s in with_worker), 30)
        if not ok:
            late = [s.name for s in with_worker if not s.first("start", 0)]
            raise RuntimeError(f"no worker started under {', '.join(late)}")
        return started

    # -- measurements --------------------------------------------------------

    def restart_gaps(self, worker_env, gaps_wanted, time_limit, phase="restart"):
        """Worker exit → the next worker's start, for every supervisor at
        once."""
        started = self.start_all(phase, worker_env)

        def gaps(s):
            result, last_exit = [], None
            for e in s.events:
                if e.kind == "exit":
                    last_exit = e
                elif e.kind == "start" and last_exit is not None:
                    result.append(e.t - last_exit.t)
                    last_exit = None
            return result

        self.pump_until(lambda: all(len(gaps(s)) >= gaps_wanted for s in started), time_limit)
        found = {s.name: gaps(s)[:gaps_wanted] for s in started}
        for s in started:
            s.stop()
        return found

    def crowded_restarts(self, count, gaps_wanted):
        """The restarts of a worker that exits at once, with count idle
        processes more on the machine (bench/idle_processes.c), for the
        columns of quorLinkd and the minimal supervisors; and how many
        processes the machine had then."""
        crowd = subprocess.Popen([self.args.idle_processes, str(count)], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, start_new_session=True)
        try:
            if crowd.stdout.readline().strip() != b"ready":
                raise RuntimeError(f"idle-processes {count} did not start")
            on_machine = sum(1 for name in os.listdir("/proc") if name.isdigit())
            found = self.restart_gaps({"LOADBALANCE_EXIT_AFTER_MS": "0"}, gaps_wanted, gaps_wanted * 4 + 30,
                                      phase="crowd")
        finally:
            os.killpg(crowd.pid, signal.SIGKILL)
            crowd.wait()
            crowd.stdout.close()
        return found, on_machine

    def steady(self):
        """Memory, threads, descriptors, CPU and system calls of every
        supervisor while its worker runs and nothing happens."""
        started = self.start_all("steady")
        self.pump_for(self.args.settle)
        for s in started:
            with open(f"/proc/{s.pid}/comm") as f:
                comm = f.read().strip()
            expected = os.path.basename(s.config.get("copy") or s.config["binary"])
            if comm != expected[:15]:
                raise RuntimeError(f"{s.name}: pid {s.pid} is {comm}, not {expected}")
        result = {}
        cpu0 = {s.name: process_cpu_ns(s.pid) for s in started}
        kids0 = {s.name: children_cpu_ticks(s.pid) for s in started}
        threads0 = {s.name: {tid: thread_cpu_ns(s.pid, tid) for tid in thread_ids(s.pid)} for s in started}
        wakeups0 = {s.name: {tid: voluntary_switches(s.pid, tid) for tid in thread_ids(s.pid)} for s in started}
        t0 = now()
        self.pump_for(self.args.cpu_window)
        elapsed_min = (now() - t0) / 60e9
        for s in started:
            r = result.setdefault(s.name, {})
            r["cpu_ms_min"] = (process_cpu_ns(s.pid) - cpu0[s.name]) / 1e6 / elapsed_min
            r["children_ms_min"] = (children_cpu_ticks(s.pid) - kids0[s.name]) * 1000 / CLOCK_TICKS / elapsed_min
            per_thread = {}
            for tid, before in threads0[s.name].items():
                after = thread_cpu_ns(s.pid, tid)
                if before is not None and after is not None:
                    per_thread[thread_name(s.pid, tid, threads0[s.name])] = (after - before) / 1e6 / elapsed_min
            r["thread_cpu_ms_min"] = per_thread
            # The main thread's wake-ups, and every thread's together; a
            # thread that came or went within the window would be missed,
            # and is flagged.
            tids = thread_ids(s.pid)
            before = wakeups0[s.name]
            r["main_wakeups_min"] = (voluntary_switches(s.pid, s.pid) - before[s.pid]) / elapsed_min
            r["all_wakeups_min"] = sum(voluntary_switches(s.pid, t) - before[t] for t in tids if t in before) / elapsed_min
            r["threads_changed"] = sorted(tids) != sorted(before)
            r.update(memory_sample(s.pid))
            r["restarted"] = len([e for e in s.events if e.kind == "start"]) > 1
        # The check on the copies' write-out: after a sync, no file page
        # that a process maps can be dirty, so what Private_Dirty shows then
        # is what the process itself has written.
        os.sync()
        for s in started:
            result[s.name]["private_dirty_synced_kb"] = memory_sample(s.pid)["private_dirty_kb"]

        # System calls: one strace of each supervisor's threads, following
        # its children (-f) up to their exec: what a child does before it
        # runs the program (setting its group, descriptors, signals) is the
        # supervisor's work, and what the program does after is not. All in
        # the same window.
        if shutil.which("strace"):
            tracers = []
            t0 = now()
            for s in started:
                tids = thread_ids(s.pid)
                out = os.path.join(self.scratch, f"strace-{s.name}")
                command = ["strace", "-f", "-qq", "-e", "signal=none", "-o", out]
                for tid in tids:
                    command += ["-p", str(tid)]
                p = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                tracers.append((s, tids, out, p))
            # strace counts from its attach (within milliseconds of its
            # start) to the SIGINT that ends it.
            self.pump_for(self.args.syscall_window)
            for *_, p in tracers:
                p.send_signal(signal.SIGINT)
            seconds = (now() - t0) / 1e9
            for s, tids, out, p in tracers:
                p.wait(timeout=30)
            for s, tids, out, p in tracers:
                counted = strace_follow(out, tids)
                r = result[s.name]
                r["syscalls_s"] = counted["total"] / seconds
                if counted["execs"]:
                    r["syscalls_probe"] = counted["per_exec"]
                    r["child_calls_probe"] = counted["child"] / counted["execs"]
                detail = r.setdefault("syscall_detail", {})
                for who, calls in counted["by_thread"].items():
                    name = thread_name(s.pid, who, tids) if who in tids else "a thread that came"
                    detail[name] = (sum(calls.values()) / seconds,
                                    sorted(((n, c) for c, n in calls.items()), reverse=True))
                if counted["execs"]:
                    calls = counted["child_calls"]
                    detail["children before exec"] = (sum(calls.values()) / seconds,
                                                      sorted(((n, c) for c, n in calls.items()), reverse=True))
        for s in started:
            s.stop()
        return result

    def stop_trials(self, trials):
        """Stop request → worker SIGTERM and → supervisor gone, each
        supervisor freshly started for every trial, stopped at a random
        moment while its worker runs, one supervisor at a time."""
        found = {c["name"]: {"term": [], "gone": []} for c in self.available("stop")}
        for _ in range(trials):
            started = self.start_all("stop")
            # Past the client's first watcher pass, at a random phase of
            # every one-second loop.
            self.pump_for(1.2 + random.random())
            random.shuffle(started)
            for s in started:
                term, gone = s.stop()
                found[s.name]["term"].append(term)
                found[s.name]["gone"].append(gone)
                self.pump_for(0.05)
        return found

    def cleanup(self):
        for s in list(self.running):
            try:
                s.reap()
            except Exception:  # noqa: BLE001 - best effort on the way out
                pass
        if self.mounted:
            subprocess.run(["umount", self.mounted], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif self.service_root.startswith("/dev/shm/"):
            shutil.rmtree(self.service_root, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


STRACE_LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
SPAWNS = ("vfork", "clone", "clone3", "fork")


def strace_follow(path, tids):
    """Counts the calls in an `strace -f` log of the threads tids and all
    they started: every call of the threads (and of threads that came),
    and every call of a child process before its exec (execve itself and
    what follows are the program's). Returns the total, the calls by
    thread and the children's by name, the number of children that
    exec'd, and the calls a probe costs: the calls of the threads that
    started those children, their children's included, per child."""
    by_pid, child_calls = {}, {}
    parent_of, exec_done = {}, set()
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    parsed = []
    for line in lines:
        m = STRACE_LINE.match(line)
        if not m:
            continue
        pid, resumed, name, rest = int(m.group(1)), m.group(2), m.group(3), m.group(4)
        parsed.append((pid, resumed, name))
        # A vfork's parent prints its result only once the child has
        # exec'd: who started whom is taken from the whole log first.
        if (resumed or name) in SPAWNS:
            got = re.search(r"= (\d+)(?: <|$| )", rest)
            if got and int(got.group(1)) > 0:
                parent_of[int(got.group(1))] = pid
    for pid, resumed, name in parsed:
        if pid in exec_done or resumed:
            continue  # the program's own, or counted at its start
        if pid not in tids and pid in parent_of and name in ("execve", "execveat"):
            exec_done.add(pid)
            continue
        by_pid.setdefault(pid, {})
        by_pid[pid][name] = by_pid[pid].get(name, 0) + 1
    by_thread, child_total, spawners = {}, 0, set()
    for pid, calls in by_pid.items():
        if pid in exec_done:
            child_total += sum(calls.values())
            spawners.add(parent_of[pid])
            for n, c in calls.items():
                child_calls[n] = child_calls.get(n, 0) + c
        elif pid in parent_of and pid not in tids and not calls.get("execve"):
            # A child that had not exec'd when the window closed: left out
            # of both.
            continue
        else:
            by_thread[pid] = calls
    total = sum(sum(c.values()) for c in by_thread.values()) + child_total
    probing = sum(sum(by_thread.get(t, {}).values()) for t in spawners) + child_total
    return {"total": total, "by_thread": by_thread, "child": child_total, "child_calls": child_calls,
            "execs": len(exec_done), "per_exec": probing / len(exec_done) if exec_done else None}


def strace_calls(path):
    """Total calls and the busiest calls from an `strace -c` summary."""
    total, detail = 0, []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return 0, []
    for line in lines:
        fields = line.split()
        if len(fields) < 5 or not fields[0][0].isdigit():
            continue
        name = fields[-1]
        calls = int(fields[3])
        if name == "total":
            total = calls
        else:
            detail.append((calls, name))
    detail.sort(reverse=True)
    return total, detail


def callgrind_parts(command, env, scratch, tool):
    """Instructions of one run of command and every child it starts, under
    callgrind, in two parts: the runs of the status tool, and everything
    else. A process that dumped a part of its own (probe-once zeroes its
    count before the probe and dumps it after) counts for that part alone.
    A vfork child's few instructions before its exec are in no file (the
    exec replaces the tool's instance before it writes them)."""
    out = tempfile.mkdtemp(prefix="callgrind.", dir=scratch)
    subprocess.run(["valgrind", "-q", "--tool=callgrind", "--trace-children=yes",
                    f"--callgrind-out-file={out}/cg.%p"] + command, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    files = os.listdir(out)
    parts = {"tool": 0, "rest": 0}
    for name in files:
        if name.count(".") == 1 and name + ".1" in files:
            continue  # its dumped part counts, not the rest
        if name.count(".") == 2 and not name.endswith(".1"):
            continue
        program, total = None, 0
        with open(os.path.join(out, name)) as f:
            for line in f:
                if line.startswith("cmd:"):
                    words = line.split()
                    program = words[1] if len(words) > 1 else None
                if line.startswith("totals:"):
                    total = int(line.split()[1])
                    break
        parts["tool" if program == tool else "rest"] += total
    shutil.rmtree(out, ignore_errors=True)
    return parts


def probe_instructions(args, scratch):
    """The median of three callgrind counts of one probe of link 1, split
    into the status tool's own part and the asker's: the daemon's probe,
    and the shell pipeline it replaces with dash + mawk and with BusyBox sh
    + awk, all asking the same stand-in status tool; and the stand-in run
    alone."""
    if not shutil.which("valgrind"):
        return {"quorLinkd": "no valgrind"}
    state = tempfile.mkdtemp(prefix="status-state.", dir=scratch)
    with open(os.path.join(state, "link1"), "w") as f:
        f.write("ppp0\n")
    env = dict(os.environ, STATUS_STANDIN_DIR=state)
    tool = args.status_tool
    awk = "'/Interface/ {print $3}'"
    commands = {"the stand-in status tool alone": [tool, "-v", "ppp"]}
    if args.probe_once:
        commands["quorLinkd's probe"] = [args.probe_once, tool]
    if shutil.which("dash") and shutil.which("mawk"):
        commands["sh -c 'status -v ppp | awk ...', dash + mawk"] = ["dash", "-c", f"{tool} -v ppp | mawk {awk}"]
    if shutil.which("busybox"):
        commands["the same, BusyBox sh + awk"] = ["busybox", "sh", "-c", f"{tool} -v ppp | busybox awk {awk}"]
    found = {}
    for name, command in commands.items():
        try:
            counts = [callgrind_parts(command, env, scratch, tool) for _ in range(3)]
            found[name] = {part: int(statistics.median(c[part] for c in counts)) for part in ("tool", "rest")}
        except (subprocess.CalledProcessError, OSError) as e:
            found[name] = f"failed: {e}"
    return found


# -- the table ----------------------------------------------------------------

def ms(ns):
    return ns / 1e6


def fmt(value, unit):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if unit == "s":
        return f"{value:.3f}"
    if unit == "ms":
        return f"{value:.2f}" if value < 100 else f"{value:.0f}"
    if unit in ("kB", "KiB", "n"):
        return f"{value:.0f}"
    return f"{value:.1f}"


def stat_of(values, how):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return how(values)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


# The pause each supervisor makes on purpose before a restart: quorLinkd 3 s
# after every end; runsv none after a run of a second or more and one second
# after a shorter one; s6-supervise (as measured here) and the minimal
# supervisor one second after either. The raw gaps are not compared (a ratio
# would weigh a deliberate pause against a shorter one); what each adds
# beyond its own pause is.
def designed_pause_s(name, ran_long):
    # quorLinkd's columns, with pidfds and without; not the floors built with musl.
    if name.startswith("ours") or (name.startswith("musl") and not name.startswith("musl-min")):
        return 3.0
    if name.startswith("runsv") and ran_long:
        return 0.0
    return 1.0


def rows_of_run(bench, args, stops, ran, at_once, steady, crowded=None):
    """One run's figures: [(label, unit, {column: value}, compare)], where
    compare says how the ratio cells are made: "ratio", "probes" (a ratio
    for slave mode; client mode does work that no peer does), or a text of
    its own for every cell."""
    rows = []

    def add(label, unit, values, compare="ratio"):
        rows.append((label, unit, values, compare))

    def per(fn, names):
        return {n: fn(n) for n in names}

    stop_names = [c["name"] for c in bench.available("stop") if c["name"] in stops]
    restart_names = [c["name"] for c in bench.available("restart")]
    steady_names = [n for n in (c["name"] for c in bench.available("steady")) if n in steady]
    for what, key in (("worker gets SIGTERM", "term"), ("supervisor gone", "gone")):
        add(f"stop request -> {what}, median", "ms",
            per(lambda n, key=key: stat_of(stops[n][key], lambda v: ms(statistics.median(v))), stop_names))
        add(f"stop request -> {what}, max", "ms",
            per(lambda n, key=key: stat_of(stops[n][key], lambda v: ms(max(v))), stop_names))

    def beyond_pause(found, ran_long, how):
        def value(n):
            return stat_of(found.get(n, []), lambda v: how([x / 1e9 - designed_pause_s(n, ran_long) for x in v]))
        return per(value, restart_names)

    pause_note = "own pause"
    for found, ran_long, what in ((ran, True, f"worker ran {args.ran_ms / 1000:g} s"),
                                  (at_once, False, "worker exits at once")):
        if not found:
            continue
        add(f"{what}: end -> next start, median", "s",
            per(lambda n, found=found: stat_of(found.get(n, []), lambda v: statistics.median(v) / 1e9),
                restart_names), pause_note)
        add(f"{what}: beyond the supervisor's own pause, median", "s",
            beyond_pause(found, ran_long, statistics.median), "probes")
        add(f"{what}: beyond the supervisor's own pause, max", "s", beyond_pause(found, ran_long, max), "probes")
    # The same restart with more processes on the machine: quorLinkd's and
    # the minimal supervisors' columns only.
    for count, (found, _on_machine) in sorted((crowded or {}).items()):
        restart_names_saved = restart_names
        restart_names = [c["name"] for c in bench.available("crowd")]
        add(f"worker exits at once, {count} idle processes more: beyond the own pause, median", "s",
            beyond_pause(found, False, statistics.median), "probes")
        restart_names = restart_names_saved

    def steady_row(label, unit, key, compare="ratio", names=None):
        add(label, unit, per(lambda n: steady[n].get(key), steady_names if names is None else names), compare)

    steady_row("RSS", "kB", "rss_kb")
    steady_row("private memory (Private_Clean+Private_Dirty)", "kB", "private_kb")
    steady_row("private dirty memory (Private_Dirty)", "kB", "private_dirty_kb")
    steady_row("threads", "n", "threads", "probes")
    steady_row("open descriptors", "n", "fds")
    steady_row("own CPU, steady (ms per minute)", "ms", "cpu_ms_min", "probes")
    steady_row("own system calls per second, steady (children's before exec included)", "/s", "syscalls_s",
               "probes")
    steady_row("system calls per probe (the prober's thread, its child's before exec included)", "calls",
               "syscalls_probe", "probes",
               [n for n in steady if steady[n].get("syscalls_probe") is not None])
    steady_row("of which the child's before exec", "calls", "child_calls_probe", "probes",
               [n for n in steady if steady[n].get("child_calls_probe") is not None])
    steady_row("wake-ups per minute, main thread", "n", "main_wakeups_min")
    steady_row("wake-ups per minute, all threads", "n", "all_wakeups_min", "probes")
    steady_row("probes' children CPU (ms per minute)", "ms", "children_ms_min", "probes",
               [n for n in ("ours-client", "ours-nopidfd-client", "musl-client", "musl-nopidfd-client", "min-probe")
                if n in steady])
    sizes = dict(item.split("=", 1) for item in args.size)

    def size_of(key):
        v = sizes.get(key)
        if v is None:
            return None
        return int(v) / 1024 if v.isdigit() else v

    add("stripped binary, dynamic", "KiB", {
        "ours-slave": size_of("ours-dynamic"), "ours-client": size_of("ours-dynamic"),
        "ours-nopidfd-slave": size_of("ours-dynamic"), "ours-nopidfd-client": size_of("ours-dynamic"),
        "runsv": size_of("runsv"), "s6-supervise": size_of("s6-supervise"),
        "min-supervise": size_of("min-supervise"), "min-probe": size_of("min-probe"),
        "min-probe-wait": size_of("min-probe")})
    add("stripped binary, static", "KiB", {
        "ours-slave": size_of("ours-static"), "ours-client": size_of("ours-static"),
        "musl-slave": size_of("musl-static"), "musl-client": size_of("musl-static"),
        "musl-nopidfd-slave": size_of("musl-static"), "musl-nopidfd-client": size_of("musl-static"),
        "runsv": size_of("runsv-static"), "s6-supervise": size_of("s6-static"),
        "musl-min-supervise": size_of("musl-min-supervise"), "musl-min-probe": size_of("musl-min-probe"),
        "musl-min-probe-wait": size_of("musl-min-probe")})
    return rows


def ratio_cell(v, ref, ref_name):
    """One run's ratio: a number, or a text where it cannot be one."""
    if not is_number(v) or not is_number(ref):
        return None
    if ref <= 0:
        return "both 0" if v == 0 else f"{ref_name} 0"
    return v / ref


def ratios_of_run(columns, rows):
    """Each quorLinkd figure of one run divided by the best peer's (the
    lower of the two, each running the worker directly) and by the floor's:
    the lowest of the floor programs built with the same C library (the
    minimal probers' for the client-mode work no peer does, else the
    minimal supervisor's): {(label, column, "peer" or "floor"): value}."""
    peers = [c["name"] for c in columns if c["kind"] == "peer" and not c.get("missing")]

    def floor_of(values, kind, libc):
        found = [values.get(c["name"]) for c in columns
                 if c["kind"] == kind and c.get("libc") == libc and not c.get("missing")]
        found = [v for v in found if is_number(v)]
        return min(found) if found else None

    found = {}
    for label, _unit, values, compare in rows:
        peer_values = [values.get(n) for n in peers if is_number(values.get(n))]
        best = min(peer_values) if peer_values else None
        for c in columns:
            if c["kind"] != "ours" or c.get("missing"):
                continue
            v = values.get(c["name"])
            client = c["name"].endswith("client")
            if compare not in ("ratio", "probes"):
                text = compare if is_number(v) else None
                found[(label, c["name"], "peer")] = found[(label, c["name"], "floor")] = text
                continue
            if compare == "probes" and client:
                found[(label, c["name"], "peer")] = "no peer probes" if is_number(v) else None
            else:
                found[(label, c["name"], "peer")] = ratio_cell(v, best, "peer")
            floor = floor_of(values, "minimal", c["libc"])
            if compare == "probes" and client and floor_of(values, "prober", c["libc"]) is not None:
                floor = floor_of(values, "prober", c["libc"])
            found[(label, c["name"], "floor")] = ratio_cell(v, floor, "floor")
    return found


def spread_cell(values, format_one):
    """median (min..max) of the numbers among one cell's values over the
    runs; a text that stands for every run as it is."""
    numbers = [v for v in values if is_number(v)]
    texts = [v for v in values if isinstance(v, str)]
    if not numbers:
        return max(set(texts), key=texts.count) if texts else "-"
    med, low, high = statistics.median(numbers), min(numbers), max(numbers)
    cell = format_one(med)
    if len(numbers) > 1 and format_one(low) != format_one(high):
        cell += f" ({format_one(low)}..{format_one(high)})"
    if texts:
        cell += f", {len(texts)}x {texts[0]}"
    return cell


def print_table(table):
    widths = [max(len(str(r[i])) for r in table) for i in range(len(table[0]))]
    for i, r in enumerate(table):
        cells = [str(r[0]).ljust(widths[0])] + [str(x).rjust(w) for x, w in zip(r[1:], widths[1:])]
        print("  ".join(cells).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--worker", required=True)
    parser.add_argument("--status-tool", required=True)
    parser.add_argument("--ns-run", required=True)
    parser.add_argument("--runsv", default="/usr/bin/runsv")
    parser.add_argument("--runsv-missing", default="")
    parser.add_argument("--s6-supervise", default="/usr/bin/s6-supervise")
    parser.add_argument("--s6-missing", default="")
    parser.add_argument("--musl-daemon", default="", help="the static musl quorLinkd, run beside the glibc one")
    parser.add_argument("--musl-missing", default="", help="why there is no musl quorLinkd")
    parser.add_argument("--no-pidfd", default="", help="the seccomp wrapper that refuses the pidfd calls "
                        "(tests/router-vm/no_pidfd_seccomp.c), for the columns without pidfds")
    parser.add_argument("--no-pidfd-missing", default="", help="why there is no such wrapper")
    parser.add_argument("--min-supervise", default="", help="the minimal supervisor (bench/min_supervise.c)")
    parser.add_argument("--min-probe", default="", help="the minimal prober (bench/min_probe.c)")
    parser.add_argument("--musl-min-supervise", default="", help="the minimal supervisor built with musl")
    parser.add_argument("--musl-min-probe", default="", help="the minimal prober built with musl")
    parser.add_argument("--idle-processes", default="", help="bench/idle_processes.c, for the crowded restarts")
    parser.add_argument("--crowds", default="1000,5000", help="idle processes beside the crowded restarts")
    parser.add_argument("--crowd-restarts", type=int, default=5, help="restarts at each crowd, per run")
    parser.add_argument("--size", action="append", default=[], metavar="NAME=BYTES_OR_TEXT")
    parser.add_argument("--note", action="append", default=[])
    parser.add_argument("--runs", type=int, default=5, help="whole runs; every figure is given over them")
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--restarts", type=int, default=10)
    parser.add_argument("--ran-ms", type=int, default=1500)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--cpu-window", type=float, default=60)
    parser.add_argument("--syscall-window", type=float, default=20)
    parser.add_argument("--probe-once", default="", help="the probe-once driver, for the instruction counts")
    parser.add_argument("--only", default="", metavar="NAME[,NAME]",
                        help="measure only these columns (ours-slave, ours-client, ours-nopidfd-..., musl-..., runsv, s6-supervise, "
                             "min-supervise, min-probe, direct)")
    parser.add_argument("--steady-only", action="store_true",
                        help="only the steady window (no stop trials, no restarts, no instruction counts)")
    args = parser.parse_args()

    load_at_start = os.getloadavg()
    started_at = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    bench = Bench(args)
    columns = [c for c in bench.configs]
    progress = lambda text: print(f"bench: {text}", file=sys.stderr, flush=True)  # noqa: E731
    runs, steadies, instructions = [], [], {}
    crowds = [int(n) for n in args.crowds.split(",") if n] if args.idle_processes else []
    on_machine = {}
    try:
        for run in range(args.runs):
            tag = f"run {run + 1} of {args.runs}: "
            stops = {c["name"]: {"term": [], "gone": []} for c in bench.available("stop")}
            ran, at_once = {}, {}
            if not args.steady_only:
                progress(f"{tag}stop trials ({args.trials} per column)")
                stops = bench.stop_trials(args.trials)
                progress(f"{tag}restarts of a worker that runs {args.ran_ms} ms ({args.restarts} each)")
                ran = bench.restart_gaps({"LOADBALANCE_EXIT_AFTER_MS": str(args.ran_ms)}, args.restarts,
                                         args.restarts * (args.ran_ms / 1000 + 4) + 20)
                progress(f"{tag}restarts of a worker that exits at once ({args.restarts} each)")
                at_once = bench.restart_gaps({"LOADBALANCE_EXIT_AFTER_MS": "0"}, args.restarts,
                                             args.restarts * 4 + 20)
            crowded = {}
            if not args.steady_only:
                for count in crowds:
                    progress(f"{tag}restarts of a worker that exits at once, {count} idle processes more "
                             f"({args.crowd_restarts} each)")
                    crowded[count] = bench.crowded_restarts(count, args.crowd_restarts)
                    on_machine.setdefault(count, []).append(crowded[count][1])
            progress(f"{tag}steady state: {args.cpu_window:.0f} s of CPU, then {args.syscall_window:.0f} s of strace")
            steady = bench.steady()
            steadies.append(steady)
            runs.append(rows_of_run(bench, args, stops, ran, at_once, steady, crowded))
        if not args.steady_only:
            progress("instructions per probe (callgrind)")
            instructions = probe_instructions(args, bench.scratch)
    finally:
        bench.cleanup()

    # Every run has the same rows in the same order.
    ratios = [ratios_of_run(columns, rows) for rows in runs]
    ours = [c for c in columns if c["kind"] == "ours"]
    print()
    print(f"Measured {started_at} to {time.strftime('%H:%M UTC', time.gmtime())}.")
    print(f"Figures: median (min..max) over {len(runs)} runs" + (
        "; a figure of one run is the median or the maximum of its trials, as the row says." if len(runs) > 1 else "."))
    table = [["figure", "unit"] + [c["title"] for c in columns]]
    for i, (label, unit, _values, _compare) in enumerate(runs[0]):
        line = [label, unit]
        for c in columns:
            if c.get("missing"):
                line.append("missing")
            else:
                line.append(spread_cell([rows[i][2].get(c["name"]) for rows in runs], lambda v, u=unit: fmt(v, u)))
        table.append(line)
    print_table(table)

    print()
    print("Ratios, run by run: median (min..max) of each run's own ratio. Best peer: the lower of runsv's and")
    print("s6-supervise's figures, each exec'ing the worker directly. Floor: the lowest of the floor programs built")
    print("with the same C library: the minimal probers' for client-mode probe work, else the minimal supervisor's.")
    shown = [c for c in ours if not c.get("missing")]
    table = [["figure"] + [f"{c['short']} / best peer" for c in shown] + [f"{c['short']} / floor" for c in shown]]
    for label, _unit, _values, _compare in runs[0]:
        line = [label]
        for against in ("peer", "floor"):
            for c in shown:
                line.append(spread_cell([r.get((label, c["name"], against)) for r in ratios], lambda v: f"{v:.2f}"))
        table.append(line)
    print_table(table)
    if len(runs) > 1:
        print()
        for label in ("stop request -> worker gets SIGTERM, median", "stop request -> supervisor gone, median",
                      "worker exits at once: beyond the supervisor's own pause, median",
                      "own CPU, steady (ms per minute)", "wake-ups per minute, all threads",
                      "system calls per probe (the prober's thread, its child's before exec included)",
                      "private dirty memory (Private_Dirty)"):
            for c in shown:
                for against in ("peer", "floor"):
                    each = [r.get((label, c["name"], against)) for r in ratios]
                    if not any(is_number(v) for v in each):
                        continue
                    text = " ".join(f"{v:.2f}" if is_number(v) else str(v) for v in each)
                    print(f"per run: {c['title']} / {'best peer' if against == 'peer' else 'floor'}, {label}: {text}")

    print()
    for c in columns:
        if c.get("missing"):
            print(f"{c['title']}: missing: {c['missing']}")
    synced = []
    for c in columns:
        pairs = [(st[c["name"]]["private_dirty_kb"], st[c["name"]]["private_dirty_synced_kb"])
                 for st in steadies if c["name"] in st]
        if pairs:
            worst = max(abs(a - b) for a, b in pairs)
            synced.append(f"{c['title']} {spread_cell([b for _, b in pairs], lambda v: f'{v:.0f}')}"
                          + (f" (differs by up to {worst} kB)" if worst else ""))
    if synced:
        print("private dirty memory after a sync at the end of each steady window (kB): " + ", ".join(synced))
    steady = steadies[-1]
    for n in [c["name"] for c in ours] + ["min-probe"]:
        if n not in steady:
            continue
        threads = {}
        for st in steadies:
            for k, v in st.get(n, {}).get("thread_cpu_ms_min", {}).items():
                threads.setdefault(k, []).append(v)
        text = ", ".join(f"{k} {spread_cell(v, lambda x: f'{x:.2f}')}" for k, v in threads.items())
        print(f"{n}: CPU by thread (ms per minute): {text}")
        for who, (rate, detail) in steady[n].get("syscall_detail", {}).items():
            top = ", ".join(f"{name} {calls}" for calls, name in detail[:6])
            print(f"{n}: {who} thread, last run: {rate:.2f} system calls/s ({top})")
    if instructions:
        print()
        print("instructions per probe of link 1 (callgrind, children traced, median of three; the same stand-in")
        print("status tool; \"own\" is what the asker spends beside the tool: the daemon's probe in its process, or")
        print("the shell and awk):")
        ours_count = instructions.get("quorLinkd's probe")
        ours_own = ours_count["rest"] if isinstance(ours_count, dict) else None
        for name, count in instructions.items():
            if isinstance(count, str):
                print(f"  {name}: {count}")
                continue
            total = count["tool"] + count["rest"]
            line = f"  {name}: {total / 1000:.1f} k"
            if count["rest"]:
                line += f" = own {count['rest'] / 1000:.1f} k + status tool {count['tool'] / 1000:.1f} k"
                if ours_own and name != "quorLinkd's probe":
                    line += f"; own {count['rest'] / ours_own:.1f} x quorLinkd's own"
            print(line)
        print("  (a vfork child's few instructions before its exec are in no count; popen's own part in the caller")
        print("  of a pipeline is left out. valgrind has no pidfd_open, so the daemon's probe takes its path")
        print("  without pidfds there.)")
    for i, st in enumerate(steadies):
        for n, d in st.items():
            if d.get("restarted"):
                print(f"warning: run {i + 1}: {n}: the worker restarted during the steady window")
            if d.get("threads_changed"):
                print(f"warning: run {i + 1}: {n}: a thread came or went during the steady window")
    for count, seen in sorted(on_machine.items()):
        print(f"processes on the machine during the restarts with {count} idle ones more: "
              + " ".join(str(n) for n in seen))
    print(f"peers' service directories: {bench.service_root} ({bench.service_fs})")
    print(f"runs: {len(runs)}; {args.trials} stop trials and {args.restarts} restarts of each kind per run; "
          f"CPU window {args.cpu_window:g} s, strace window {args.syscall_window:g} s")
    print("load average (1, 5, 15 min) of the whole machine at the start: "
          + " ".join(f"{v:.2f}" for v in load_at_start) + "; at the end: " + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CPUs the bench and everything it starts may run on: {','.join(map(str, cpus))} ({len(cpus)} of {os.cpu_count()})")
    for note in args.note:
        print(note)


if __name__ == "__main__":
    main()
