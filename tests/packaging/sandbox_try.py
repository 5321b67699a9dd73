"""sandbox/try, the first command the README gives, as a new user runs it.

--live-log: sandbox/live-log on its own: a log message and the output line
it caused, both waiting when it looks, come out in that order; each line is
printed once as "HH:MM:SS.mmm text"; a message from another identity or at
another priority is flagged, not passed off as the daemon's; its reading of
the mode from a settings file follows the daemon's rules.

--run: sandbox/try for real (needs root or user namespaces): "--slave 7"
prints a banner without link commands and the worker's slave line; "ppp0
N/A" (link 2 down) says that the daemon is in its settling time before the
worker starts with link 1 alone. Each is stopped as Ctrl-C would stop it and
ends with status 0.

--run also starts it as a shell script starts a background job, with SIGINT
and SIGQUIT ignored: a SIGINT to it still stops the daemon, status 0.

--install: sandbox/try on a PATH without cmake, make, a C++ compiler or
python3. As root it says what it installs, runs one apt-get install of those
four (a stand-in apt-get here, which puts the real tools on that PATH), then
goes on to run the daemon; as another user it names that one command and
stops before building anything; without apt-get it names what is missing.

--ctrl-c N: sandbox/try --slave 7, N times, on a pseudo-terminal whose
foreground process group it is, stopped by writing ^C to the terminal, as a
user's Ctrl-C: the terminal signals the whole group (try and whatever it has
in it) at once. Every try ends with status 0.
"""

import fcntl
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time

import pkgtest

LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d (.*)$")


def live_log(args, checks):
    tool = os.path.join(args.source_dir, "sandbox", "live-log")
    with tempfile.TemporaryDirectory(prefix="quorlink-livelog-") as tmp:
        # The mode, as the daemon reads it.
        for text, want in (("", "slave"), ("MOD_QUORLINK_MODE=2\n", "client"), ('mod_quorlink_mode="2"\n', "client"),
                           (" MOD_QUORLINK_MODE=2\n", "slave"), ("MOD_QUORLINK_MODE=02x\n", "client"),
                           ("MOD_QUORLINK_MODE=1\nMOD_QUORLINK_MODE=2\n", "slave"),
                           ("MOD_QUORLINK_MODE=2\r\n", "client"), ('MOD_QUORLINK_MODE="2\n', "slave")):
            path = os.path.join(tmp, "settings")
            with open(path, "w") as f:
                f.write(text)
            got = pkgtest.run_ok([sys.executable, tool, "--mode", path]).stdout.strip()
            checks.check(got == want, f"--mode for {text!r}: {got}, want {want}")

        sock_path, fifo = os.path.join(tmp, "log.sock"), os.path.join(tmp, "output")
        os.mkfifo(fifo)
        listener = subprocess.Popen([sys.executable, tool, "--socket", sock_path, "--output", fifo],
                                    stdout=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(sock_path) and time.monotonic() < deadline:
                time.sleep(0.05)
            output = os.open(fifo, os.O_WRONLY)
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            # The message and the line it caused are sent while the listener
            # is stopped, so that both wait for it together, as when the daemon
            # logs and the worker it starts prints at once: the message must
            # still come first.
            os.kill(listener.pid, signal.SIGSTOP)
            sender.sendto(b"<29>Dec 18 12:00:01 quorLinkd[42]: Starting loadbalance", sock_path)
            os.write(output, b'loadbalance[43]: argv "x" "slave" "7"\n')
            os.kill(listener.pid, signal.SIGCONT)
            # The next ones only once those two are out.
            lines = [listener.stdout.readline(), listener.stdout.readline()]
            sender.sendto(b"<29>Dec 18 12:00:02 quorLinkd[42]: musl ends it with a LF\n", sock_path)
            sender.sendto(b"<30>Dec 18 12:00:03 quorLinkd[42]: info, not notice", sock_path)
            sender.sendto(b"<29>Dec 18 12:00:04 someoneelse[7]: not the daemon", sock_path)
            lines += [listener.stdout.readline() for _ in range(3)]
            os.write(output, b"a last line without its LF")
            os.close(output)
            # SIGTERM: what has arrived is printed, the unfinished line too.
            listener.send_signal(signal.SIGTERM)
            out, _ = listener.communicate(timeout=30)
            lines += out.splitlines()
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
        texts = []
        for line in lines:
            match = LINE.match(line.rstrip("\n"))
            if checks.check(match, f"not HH:MM:SS.mmm text: {line!r}"):
                texts.append(match.group(1))
        checks.check(texts[:3] == ["Starting loadbalance", 'loadbalance[43]: argv "x" "slave" "7"',
                                   "musl ends it with a LF"], f"order or text: {texts}")
        flagged = [t for t in texts if t.startswith("! unexpected log message")]
        checks.check(len(flagged) == 2 and "info, not notice" in flagged[0] and "someoneelse" in flagged[1],
                     f"messages that are not the daemon's notices are not flagged: {texts}")
        checks.check(texts[-1:] == ["a last line without its LF"], f"the last line: {texts}")
        checks.check(len(texts) == 6, f"each line once: {texts}")
        checks.check(not os.path.exists(sock_path), "the socket is left behind")


def as_background_job():
    # What a shell without job control gives the jobs it starts with "&".
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


def try_run(args, checks, arguments, until, seconds, background_job=False, env=None):
    """Runs sandbox/try until a line matching until has come, then stops it as
    Ctrl-C would (SIGINT to the script, which passes it on); returns its
    output lines."""
    # This build has the daemon and the stand-ins already: try builds nothing.
    env = dict(env or os.environ, QUORLINK_BUILD_DIR=args.build_dir)
    with tempfile.TemporaryFile("w+") as out:
        runner = subprocess.Popen([os.path.join(args.source_dir, "sandbox", "try")] + arguments, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                  start_new_session=True, preexec_fn=as_background_job if background_job else None)
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline and runner.poll() is None:
                out.seek(0)
                if re.search(until, out.read(), re.M):
                    break
                time.sleep(0.1)
            runner.send_signal(signal.SIGINT)
            try:
                runner.wait(timeout=60)
            except subprocess.TimeoutExpired:
                checks.check(False, f"sandbox/try {' '.join(arguments)}: still runs 60 s after its SIGINT")
        finally:
            if runner.poll() is None:
                os.killpg(runner.pid, signal.SIGKILL)
                runner.wait()
        out.seek(0)
        text = out.read()
    what = f"sandbox/try {' '.join(arguments)}"
    checks.check(runner.returncode == 0 and "== quorLinkd exited with status 0" in text,
                 f"{what}: exit {runner.returncode}:\n{text}")
    return what, text.splitlines()


def run(args, checks):
    if os.geteuid() != 0:
        pkgtest.skip("needs root for the mount namespace")
    what, lines = try_run(args, checks, ["--slave", "7"], r'"slave" "7"$', 240)
    banner = [line for line in lines if not LINE.match(line)]
    checks.check(any("slave mode" in line for line in banner), f"{what}: the banner does not say slave mode: {banner}")
    checks.check(not any("echo" in line or "link" in line.lower() and "/status" in line for line in banner),
                 f"{what}: the banner prints link commands: {banner}")
    logged = [LINE.match(line).group(1) for line in lines if LINE.match(line)]
    checks.check(any(t.endswith('"slave" "7"') for t in logged), f"{what}: no slave line: {logged}")
    checks.check(len(logged) == len(set(logged)), f"{what}: a line shown twice: {logged}")
    checks.check(not any(t.startswith("<") or "quorLinkd[" in t for t in logged), f"{what}: raw datagrams: {logged}")

    what, lines = try_run(args, checks, ["ppp0", "N/A"], r'loadbalance\[\d+\]: argv', 120)
    logged = [LINE.match(line).group(1) for line in lines if LINE.match(line)]
    settling = [i for i, t in enumerate(logged) if t.startswith("-- ") and "settling" in t]
    found = [i for i, t in enumerate(logged) if t == "Found ppp0"]
    argv = [i for i, t in enumerate(logged) if "argv" in t and '"+ppp0"' in t]
    checks.check(settling and found and argv and settling[0] < found[0] < argv[0],
                 f"{what}: want the settling line, then Found ppp0, then the worker with +ppp0: {logged}")
    checks.check(len(settling) == 1, f"{what}: the settling line more than once: {logged}")

    # Started in the background by a script: the SIGINT must not be lost.
    what, lines = try_run(args, checks, ["--slave", "7"], r'"slave" "7"$', 240, background_job=True)
    logged = [LINE.match(line).group(1) for line in lines if LINE.match(line)]
    checks.check(any(re.fullmatch(r"sending SIGTERM to loadbalance\(\d+\) due to signal 2", t) for t in logged),
                 f"{what}, as a background job: the daemon did not stop on its SIGINT: {logged}")


BUILD_TOOLS = ("cmake", "make", "c++", "g++", "python3")
WANT_INSTALL = "apt-get install -y --no-install-recommends cmake make g++ python3"


def path_without_build_tools(directory, with_apt):
    """A directory of links to every program on this PATH but the build tools
    and apt-get; with_apt puts a stand-in apt-get there, which records its
    arguments and "installs" by linking the real tools in."""
    real = {}
    for entry in reversed(os.environ["PATH"].split(os.pathsep)):
        if os.path.isdir(entry):
            for name in os.listdir(entry):
                real[name] = os.path.join(entry, name)
    os.makedirs(directory)
    for name, path in real.items():
        if name not in BUILD_TOOLS and name != "apt-get":
            os.symlink(path, os.path.join(directory, name))
    if with_apt:
        links = " ".join(f"ln -s {real[t]} {directory}/{t};" for t in BUILD_TOOLS if t in real)
        with open(os.path.join(directory, "apt-get"), "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {directory}/apt-get.calls\n'
                    f'[ "$1" = install ] && {{ {links} }}\nexit 0\n')
        os.chmod(os.path.join(directory, "apt-get"), 0o755)


def install(args, checks):
    if os.geteuid() != 0:
        pkgtest.skip("needs root (to run try as root and as another user)")
    try_path = os.path.join(args.source_dir, "sandbox", "try")
    with tempfile.TemporaryDirectory(prefix="quorlink-try-install-") as tmp:
        os.chmod(tmp, 0o755)
        bare, with_apt = os.path.join(tmp, "bare"), os.path.join(tmp, "apt")
        path_without_build_tools(bare, False)
        path_without_build_tools(with_apt, True)

        # Another user: the one command, and nothing built or run. It runs
        # a copy of try that user can reach: the clone may sit under a
        # directory only root may enter, and try names the command before it
        # looks at anything beside itself.
        reachable = os.path.join(tmp, "sandbox")
        os.makedirs(reachable)
        shutil.copy(try_path, reachable)
        env = dict(os.environ, PATH=with_apt, QUORLINK_BUILD_DIR=os.path.join(tmp, "no-build"))
        result = pkgtest.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              os.path.join(reachable, "try"), "--slave"], env=env)
        text = result.stdout + result.stderr
        checks.check(result.returncode == 2 and "As root, run:" in text and WANT_INSTALL in text,
                     f"as another user: exit {result.returncode}, want 2 and the command {WANT_INSTALL!r}:\n{text}")
        checks.check(not os.path.exists(os.path.join(with_apt, "apt-get.calls")), "as another user: apt-get was run")
        checks.check(not os.path.exists(env["QUORLINK_BUILD_DIR"]), "as another user: a build was started")

        # No apt-get at all: what is missing, by name.
        result = pkgtest.run([try_path, "--slave"], env=dict(env, PATH=bare))
        text = result.stdout + result.stderr
        checks.check(result.returncode == 2 and "not installed: cmake make g++ python3" in text,
                     f"without apt-get: exit {result.returncode}:\n{text}")

        # Root: the install said, done once, then the daemon as usual.
        what, lines = try_run(args, checks, ["--slave", "7"], r'"slave" "7"$', 240, env=dict(os.environ, PATH=with_apt))
        calls_file = os.path.join(with_apt, "apt-get.calls")
        calls = open(calls_file).read().splitlines() if os.path.exists(calls_file) else []
        installs = [c for c in calls if c.startswith("install")]
        checks.check(installs == [WANT_INSTALL.removeprefix("apt-get ")], f"{what} as root: apt-get calls {calls}")
        said = [i for i, line in enumerate(lines) if line == f"== installing what the build needs: {WANT_INSTALL}"]
        ran = [i for i, line in enumerate(lines) if line.endswith('"slave" "7"')]
        checks.check(said and ran and said[0] < ran[0], f"{what} as root: want the install line, then the worker:\n"
                     + "\n".join(lines))


def ctrl_c(args, checks, tries):
    if os.geteuid() != 0:
        pkgtest.skip("needs root for the mount namespace")
    env = dict(os.environ, QUORLINK_BUILD_DIR=args.build_dir)
    statuses = []
    for attempt in range(tries):
        terminal, tty = os.openpty()

        def take_terminal():
            # A session of its own with the terminal as its controlling one:
            # try's process group is then the foreground group, as in a shell.
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        runner = subprocess.Popen([os.path.join(args.source_dir, "sandbox", "try"), "--slave", "7"], stdin=tty,
                                  stdout=tty, stderr=tty, env=env, preexec_fn=take_terminal)
        os.close(tty)
        output, sent = b"", False
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([terminal], [], [], 0.1)
                if ready:
                    try:
                        data = os.read(terminal, 4096)
                    except OSError:  # EIO: every process has closed the terminal
                        data = b""
                    if not data:
                        break
                    output += data
                if not sent and b'"slave" "7"' in output:
                    # Now and then later, while the worker runs.
                    time.sleep(random.uniform(0, 0.3))
                    os.write(terminal, b"\x03")
                    sent = True
            runner.wait(timeout=60)
        finally:
            if runner.poll() is None:
                os.killpg(runner.pid, signal.SIGKILL)
                runner.wait()
            os.close(terminal)
        statuses.append(runner.returncode)
        text = output.decode(errors="replace")
        checks.check(sent, f"try {attempt + 1}: no slave line to stop at:\n{text}")
        checks.check(runner.returncode == 0 and "== quorLinkd exited with status 0" in text,
                     f"try {attempt + 1}: exit {runner.returncode}:\n{text}")
    print(f"exit statuses of {tries} tries: {statuses}")


def main():
    def add(parser):
        group = parser.add_mutually_exclusive_group(required=True)
        group.add_argument("--live-log", action="store_true")
        group.add_argument("--run", action="store_true")
        group.add_argument("--install", action="store_true")
        group.add_argument("--ctrl-c", type=int, metavar="TRIES")

    args = pkgtest.parse_args(add)
    checks = pkgtest.Checks()
    if args.live_log:
        live_log(args, checks)
    elif args.run:
        run(args, checks)
    elif args.install:
        install(args, checks)
    else:
        ctrl_c(args, checks, args.ctrl_c)
    checks.finish()


if __name__ == "__main__":
    main()
