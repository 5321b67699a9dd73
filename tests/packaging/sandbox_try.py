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


def try_run(args, checks, arguments, until, seconds):
    """Runs sandbox/try until a line matching until has come, then stops it as
    Ctrl-C would (SIGINT to the script, which passes it on); returns its
    output lines."""
    # This build has the daemon and the stand-ins already: try builds nothing.
    env = dict(os.environ, QUORLINK_BUILD_DIR=args.build_dir)
    with tempfile.TemporaryFile("w+") as out:
        runner = subprocess.Popen([os.path.join(args.source_dir, "sandbox", "try")] + arguments, stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                  start_new_session=True)
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline and runner.poll() is None:
                out.seek(0)
                if re.search(until, out.read(), re.M):
                    break
                time.sleep(0.1)
            runner.send_signal(signal.SIGINT)
            runner.wait(timeout=60)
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
        group.add_argument("--ctrl-c", type=int, metavar="TRIES")

    args = pkgtest.parse_args(add)
    checks = pkgtest.Checks()
    if args.live_log:
        live_log(args, checks)
    elif args.run:
        run(args, checks)
    else:
        ctrl_c(args, checks, args.ctrl_c)
    checks.finish()


if __name__ == "__main__":
    main()
