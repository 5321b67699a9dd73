"""The init scripts.

--syntax: both scripts parse under the shells of the systems they are for,
and the procd script, run against stand-in procd helpers, asks procd for the
installed daemon with respawn and a stop timeout, and names the settings
file, so that "reload" after a change restarts the daemon. procd itself is not on
these machines, so that is as far as the procd script is tried.

--start-stop-daemon debian|busybox: the SysV/BusyBox script, for real, in a
private mount namespace (sandbox/ns-run) with the stand-in worker and a log
socket: start -> the worker runs and status says so, a second start changes
nothing, restart gives a new daemon and worker, stop -> the daemon and the
worker are gone (the daemon stopped its worker itself), status and a second
stop then say "not running"; with a worker that ignores SIGTERM, stop kills
both once its timeout has run out. After a SIGKILL of the daemon, whose
worker may outlive it in its process group, start ends that group first and
leaves exactly one daemon and one worker, and stop ends it too; a stuck
worker left that way is killed once the stop timeout has run out. With "busybox", start-stop-daemon and the tools
the script calls are BusyBox's and the script runs under BusyBox's sh.
"""

import json
import os
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pkgtest

BUSYBOX_APPLETS = ("start-stop-daemon", "sed", "sleep", "rm", "cat")


def configured(build_dir, kind):
    return os.path.join(build_dir, "packaging", kind, "quorLinkd")


# ---- --syntax -------------------------------------------------------------

PROCD_STUBS = """
procd_open_instance() { echo open_instance; }
procd_set_param() { echo "set_param $*"; }
procd_close_instance() { echo close_instance; }
"""


def check_syntax(args, checks):
    prefix = pkgtest.install_prefix(args.build_dir)
    shells = [["sh", "-n"], ["bash", "--posix", "-n"]]
    if shutil.which("busybox"):
        shells.append(["busybox", "sh", "-n"])
    else:
        print("note: busybox is not installed, BusyBox's sh not tried")
    for kind in ("sysv", "procd"):
        script = configured(args.build_dir, kind)
        with open(script) as f:
            text = f.read()
        checks.check("@QUORLINK_" not in text, f"{kind}: a placeholder was left unfilled")
        for shell in shells:
            done = pkgtest.run(shell + [script])
            checks.check(done.returncode == 0 and not done.stderr, f"{kind}: {' '.join(shell)}: {done.stderr}")
        if shutil.which("shellcheck"):
            done = pkgtest.run(["shellcheck", "-s", "sh", script])
            checks.check(done.returncode == 0, f"{kind}: shellcheck:\n{done.stdout}")

    # rc.common would source the script and call start_service.
    script = configured(args.build_dir, "procd")
    done = pkgtest.run(["sh", "-c", f'{PROCD_STUBS} . "$1" && start_service', "procd", script])
    calls = done.stdout.splitlines()
    checks.check(done.returncode == 0, f"procd start_service failed: {done.stderr}")
    for call in ("open_instance", f"set_param command {prefix}/bin/quorLinkd",
                 "set_param file /opt/quorLink/etc/settings", "close_instance"):
        checks.check(call in calls, f"procd start_service does not call {call!r}: {calls}")
    checks.check(any(c.startswith("set_param respawn") for c in calls), "procd does not respawn the daemon")
    checks.check(any(c.startswith("set_param term_timeout") for c in calls), "procd has no stop timeout")


# ---- inside the namespace ---------------------------------------------------

def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    return process_state(pid) not in (None, "Z")


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def workers_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and comm(int(entry)) == "loadbalance" and alive(int(entry)):
            found.append(int(entry))
    return found


def ours_in_namespace():
    """The live quorLinkd and loadbalance processes of this mount namespace
    (other tests may run daemons of their own elsewhere): name -> pids."""
    own = os.readlink("/proc/self/ns/mnt")
    found = {"quorLinkd": [], "loadbalance": []}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/mnt") != own:
                continue
        except OSError:
            continue
        name = comm(int(entry))
        if name in found and alive(int(entry)):
            found[name].append(int(entry))
    return found


def kill_and_wait(pid):
    os.kill(pid, signal.SIGKILL)
    return wait_for(lambda: not alive(pid), 10)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def inner(config):
    """Runs the script through its commands; prints the checks as JSON."""
    checks, workers = [], []
    check = lambda ok, what: checks.append([bool(ok), what])  # noqa: E731
    pidfile = config["pidfile"]
    env = dict(os.environ, PATH=config["path"], QUORLINK_PIDFILE=pidfile)

    def init(command):
        with tempfile.TemporaryFile("w+") as out:
            # Output to a file: a daemon that kept an inherited pipe open
            # would hang a reader until it exits.
            started = time.monotonic()
            rc = subprocess.run(config["shell"] + [config["script"], command], env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60).returncode
            out.seek(0)
            return rc, out.read(), time.monotonic() - started

    def read_pid():
        try:
            with open(pidfile) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    # A pid file naming a live process that is not the daemon is stale.
    with open(pidfile, "w") as f:
        f.write(f"{os.getpid()}\n")
    rc, out, _ = init("status")
    check(rc == 1, f"status with a stale pid file: exit {rc}, want 1: {out}")

    rc, out, _ = init("start")
    daemon = read_pid()
    check(rc == 0, f"start: exit {rc}: {out}")
    check(daemon and alive(daemon) and comm(daemon) == "quorLinkd", f"start: pid file {daemon} is no live quorLinkd")
    first = wait_for(lambda: workers_of(daemon), 10)
    check(len(first) == 1, f"start: the daemon runs workers {first}, want one")
    workers += first

    rc, out, _ = init("status")
    check(rc == 0 and "running" in out and str(daemon) in out, f"status while running: exit {rc}: {out}")

    rc, out, _ = init("start")
    check(rc == 0 and read_pid() == daemon and alive(daemon), f"second start: exit {rc}, pid {read_pid()}: {out}")

    rc, out, _ = init("restart")
    second = read_pid()
    check(rc == 0, f"restart: exit {rc}: {out}")
    check(second != daemon and alive(second) and not alive(daemon),
          f"restart: old daemon {daemon} alive={alive(daemon)}, new {second} alive={alive(second)}")
    check(not any(alive(w) for w in first), f"restart: the old worker {first} still runs")
    new = wait_for(lambda: workers_of(second), 10)
    check(len(new) == 1, f"restart: the new daemon runs workers {new}, want one")
    workers += new

    rc, out, seconds = init("stop")
    check(rc == 0, f"stop: exit {rc}: {out}")
    check(not alive(second), f"stop: the daemon {second} still runs")
    check(not any(alive(w) for w in new), f"stop: the worker {new} still runs")
    check(not os.path.exists(pidfile), "stop: the pid file is left")
    check("did not stop" not in out, f"stop had to kill: {out}")
    check(seconds < 20, f"stop took {seconds:.1f} s")

    rc, out, _ = init("status")
    check(rc == 3 and "not running" in out, f"status after stop: exit {rc}, want 3: {out}")
    rc, out, _ = init("stop")
    check(rc == 0, f"stop when stopped: exit {rc}: {out}")

    # A daemon killed outright (SIGKILL, or a signal it does not catch) may
    # leave its worker running in its process group. start ends that group
    # first: then exactly one daemon and one worker run.
    rc, out, _ = init("start")
    killed = read_pid()
    orphans = wait_for(lambda: workers_of(killed), 10)
    check(rc == 0 and len(orphans) == 1, f"start before the kill: exit {rc}, workers {orphans}: {out}")
    check(kill_and_wait(killed), f"the daemon {killed} survived SIGKILL")
    rc, out, _ = init("start")
    daemon = read_pid()
    check(rc == 0 and daemon != killed and alive(daemon), f"start after a SIGKILL: exit {rc}, pid {daemon}: {out}")
    fresh = wait_for(lambda: workers_of(daemon), 10)
    check(len(fresh) == 1, f"start after a SIGKILL: the new daemon runs workers {fresh}, want one")
    check(not any(alive(w) for w in orphans), f"start after a SIGKILL: the old worker {orphans} still runs")
    running = ours_in_namespace()
    check(running == {"quorLinkd": [daemon], "loadbalance": fresh},
          f"start after a SIGKILL: running {running}, want daemon {daemon} and worker {fresh}")

    # stop when the daemon has died ends what it left.
    check(kill_and_wait(daemon), f"the daemon {daemon} survived SIGKILL")
    rc, out, _ = init("stop")
    check(rc == 0, f"stop after a SIGKILL: exit {rc}: {out}")
    left = wait_for(lambda: ours_in_namespace() == {"quorLinkd": [], "loadbalance": []}, 10)
    check(left, f"stop after a SIGKILL: still running {ours_in_namespace()}")
    check(not os.path.exists(pidfile), "stop after a SIGKILL: the pid file is left")

    # A worker that does not end on SIGTERM: once the stop timeout has run
    # out, the daemon and its worker are killed together.
    # Such a worker dies of a SIGTERM that comes before it has blocked its
    # signals (the daemon's own, or the parent-death signal when the daemon
    # is killed), so each step waits until the stand-in says it has.
    ready_dir = os.path.join(os.path.dirname(pidfile), "ready")
    os.mkdir(ready_dir)
    env.update(LOADBALANCE_TERM_GRACE_MS="600000", LOADBALANCE_READY_DIR=ready_dir, QUORLINK_STOP_TIMEOUT="2")

    def stuck_workers_of(pid):
        return [w for w in workers_of(pid) if os.path.exists(os.path.join(ready_dir, str(w)))]

    rc, out, _ = init("start")
    daemon = read_pid()
    stuck = wait_for(lambda: stuck_workers_of(daemon), 10)
    check(rc == 0 and len(stuck) == 1, f"start with a stuck worker: exit {rc}, workers {stuck}: {out}")
    rc, out, seconds = init("stop")
    check(rc == 0 and "did not stop" in out, f"stop with a stuck worker: exit {rc}: {out}")
    check(2 <= seconds < 15, f"stop with a stuck worker took {seconds:.1f} s, want the 2 s timeout")
    # SIGKILL takes effect a moment after kill returns.
    gone = wait_for(lambda: not alive(daemon) and not any(alive(w) for w in stuck), 5)
    check(gone,
          f"stop with a stuck worker: daemon alive={alive(daemon)}, worker {stuck} alive="
          f"{[alive(w) for w in stuck]}")

    # The same after a SIGKILL of the daemon: start waits out the stop
    # timeout for the stuck orphan, kills it and starts afresh.
    rc, out, _ = init("start")
    killed = read_pid()
    stuck = wait_for(lambda: stuck_workers_of(killed), 10)
    check(rc == 0 and len(stuck) == 1 and kill_and_wait(killed),
          f"start with a stuck worker, then SIGKILL: exit {rc}, workers {stuck}: {out}")
    rc, out, seconds = init("start")
    daemon = read_pid()
    fresh = wait_for(lambda: workers_of(daemon), 10)
    check(rc == 0 and "did not end" in out and 2 <= seconds < 20,
          f"start after a stuck orphan: exit {rc}, {seconds:.1f} s: {out}")
    running = ours_in_namespace()
    check(len(fresh) == 1 and running == {"quorLinkd": [daemon], "loadbalance": fresh},
          f"start after a stuck orphan: running {running}, want daemon {daemon} and worker {fresh}")
    init("stop")
    check(wait_for(lambda: ours_in_namespace() == {"quorLinkd": [], "loadbalance": []}, 10),
          f"the last stop left {ours_in_namespace()}")

    # The script left by "dpkg -r" (a conffile), its daemon gone: a start,
    # at boot or by hand, does nothing and says nothing.
    done = subprocess.run(config["shell"] + [config["script_without_daemon"], "start"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          text=True, timeout=60)
    check(done.returncode == 0 and done.stdout == "",
          f"start with the daemon removed: exit {done.returncode}, said {done.stdout!r}; want 0 and nothing")
    check(ours_in_namespace() == {"quorLinkd": [], "loadbalance": []},
          f"start with the daemon removed left {ours_in_namespace()}")

    print(json.dumps({"checks": checks, "workers": workers}))


# ---- outside --------------------------------------------------------------

def check_for_real(args, flavour, checks):
    ns_run = os.path.join(args.source_dir, "sandbox", "ns-run")
    status_standin = args.standin_status
    if not os.access(ns_run, os.X_OK):
        pkgtest.skip("sandbox/ns-run is missing")
    if not args.standin_worker or not args.standin_status:
        pkgtest.skip("no stand-in worker or status tool was built")
    if os.geteuid() != 0:
        pkgtest.skip("needs root for the mount namespace")
    if flavour == "busybox":
        busybox = pkgtest.need_tool("busybox")
    else:
        pkgtest.need_tool("start-stop-daemon")

    daemon, worker = os.path.abspath(args.daemon), os.path.abspath(args.standin_worker)
    with tempfile.TemporaryDirectory(prefix=f"quorlink-init-{flavour}-") as tmp:
        # The configured script, with the daemon from this build.
        with open(configured(args.build_dir, "sysv")) as f:
            lines = f.read().splitlines(keepends=True)
        script = os.path.join(tmp, "quorLinkd")
        with open(script, "w") as f:
            f.writelines(f"DAEMON={daemon}\n" if line.startswith("DAEMON=") else line for line in lines)
        os.chmod(script, 0o755)
        # The same script once its daemon has been removed.
        without_daemon = os.path.join(tmp, "quorLinkd-without-daemon")
        with open(without_daemon, "w") as f:
            f.writelines(f"DAEMON={tmp}/removed/quorLinkd\n" if line.startswith("DAEMON=") else line
                         for line in lines)
        os.chmod(without_daemon, 0o755)

        path = os.environ.get("PATH", "/usr/bin:/bin")
        shell = ["sh"]
        if flavour == "busybox":
            applets = os.path.join(tmp, "busybox")
            os.mkdir(applets)
            for applet in BUSYBOX_APPLETS:
                os.symlink(busybox, os.path.join(applets, applet))
            path = f"{applets}:{path}"
            shell = [busybox, "sh"]

        settings = os.path.join(tmp, "settings")
        with open(settings, "w") as f:
            f.write("MOD_QUORLINK_MODE=1\nMOD_QUORLINK_SLAVEID=7\n")
        state = os.path.join(tmp, "status-state")
        os.mkdir(state)
        log_path = os.path.join(tmp, "log.sock")
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind(log_path)
        # Read while the daemons run: a log socket's queue holds only a few
        # lines, and a daemon whose logger stops reading waits in syslog().
        log.settimeout(0.1)
        messages, reading = [], [True]

        def read_log():
            while reading[0]:
                try:
                    messages.append(log.recv(4096).decode(errors="replace"))
                except socket.timeout:
                    pass
        reader = threading.Thread(target=read_log)
        reader.start()

        config = {"script": script, "script_without_daemon": without_daemon, "shell": shell, "path": path, "pidfile": os.path.join(tmp, "quorLinkd.pid")}
        command = [ns_run, "--worker", worker, "--settings", settings, "--status", status_standin,
                   "--status-state", state, "--log-socket", log_path, "--",
                   sys.executable, os.path.abspath(__file__), "--inner", json.dumps(config)]
        try:
            done = pkgtest.run(command, stdin=subprocess.DEVNULL, timeout=240,
                               env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)),
                                        PYTHONDONTWRITEBYTECODE="1"))
        finally:
            reading[0] = False
            reader.join()
        if not checks.check(done.returncode == 0, f"ns-run exited {done.returncode}:\n{done.stdout}{done.stderr}"):
            return
        result = json.loads(done.stdout.strip().splitlines()[-1])
        for ok, what in result["checks"]:
            checks.check(ok, what)

        log.setblocking(False)
        while True:
            try:
                messages.append(log.recv(4096).decode(errors="replace"))
            except BlockingIOError:
                break
        texts = [m.split(": ", 1)[1] if ": " in m else m for m in messages]
        # Each stop went through the daemon: it sent its worker SIGTERM and
        # saw it end, for the restart and for the stop.
        checks.check(texts.count("loadbalance terminated") == 2, f"log: {texts}")
        for worker in result["workers"]:
            line = f"sending SIGTERM to loadbalance({worker}) due to signal 15"
            checks.check(line in texts, f"log has no {line!r}: {texts}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        inner(json.loads(sys.argv[2]))
        return

    def add(parser):
        group = parser.add_mutually_exclusive_group(required=True)
        group.add_argument("--syntax", action="store_true")
        group.add_argument("--start-stop-daemon", choices=("debian", "busybox"))

    args = pkgtest.parse_args(add)
    checks = pkgtest.Checks()
    if args.syntax:
        check_syntax(args, checks)
    else:
        check_for_real(args, args.start_stop_daemon, checks)
    checks.finish()


if __name__ == "__main__":
    main()
