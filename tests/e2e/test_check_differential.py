"""End to end: quorLinkd-check's prediction against what the daemon really
does, on generated cases.

Each case is made from its seed: a settings file of the shapes the settings
fuzzer makes (the nine keys with plain, quoted and odd values, near misses,
a BOM, CRs, blanks, duplicates, lines longer than the line buffer, binary
bytes, and now and then a file of the fuzzer's corpus), what the status tool
answers for each link (a name, N/A, another case, nothing, a NUL or CR in
the answer, a late answer, rarely one that hangs, or no usable tool at all),
and a worker (the stand-in, a script with or without "#!" that runs it, a
program for another CPU, a missing or a non-executable file, and the ways
the kernel takes a program apart: a "#!" naming a directory or another
CPU's program, a "#!" line longer than the kernel reads, a program cut off,
empty, big- or little-endian MIPS, or with its loader missing). The check runs
first, in a namespace of its own made as the daemon's will be; then the
daemon runs with the same files, and what the check said is held against
what the daemon did:

- "now" (result 0 or 1): the worker is started, with exactly the command
  line the check showed (the password as ***);
- result 2: the worker never runs; when the check said the start comes now,
  the daemon's first worker ends at once;
- "wait" (result 4): no worker, and the daemon asks again after its short
  pause; "settling time" (result 5): no worker, and it asks again only after
  its long pause (the start 15 s later is not waited for);
- result 3: no worker, no link found;
- then, in some cases where the worker runs, a link's answer changes (another
  case, down, N/A, a new name, or not at all) and the check, run beside the
  daemon, says what the daemon does about the running worker: the watcher
  restarts it, or it keeps running;
- in some cases a worker left by a dead daemon runs before the daemon
  starts: the check, run beside it, names it as one a daemon ends first,
  and the daemon indeed ends it before it goes on as predicted.

Any disagreement fails the test and names the case's seed. The cases run
side by side, each in a few seconds (the daemon's pauses are real seconds:
the cases are made so that each needs only its first start, or two probes).

    QUORLINK_DIFF_CASES   number of cases (default 300; 60 in a sanitizer
                          build, whose runs cost more and show memory
                          errors rather than disagreements, and under an
                          emulator, where every run costs several times
                          as much and the other CPU's build is what is new)
    QUORLINK_DIFF_SEED    seed of the first case (default 1); case i has
                          seed SEED + i. "random" picks one.
    QUORLINK_DIFF_JOBS    cases run at once (default 24)

Re-run one case: QUORLINK_DIFF_SEED=<its seed> QUORLINK_DIFF_CASES=1.

# not tested:
# - the start after the settling time and a start once a link comes up
#   later: each would cost the case 15 s or more; the unit tests drive the
#   wait's own steps, which the check uses.
# - a second daemon: the check's own tests (it would only wait).
# - a settings path that is not a regular file: the check's own tests.
"""

import os
import random
import shlex
import subprocess
import sys
import threading
import time
import traceback
import unittest
from concurrent.futures import ThreadPoolExecutor

import program_files
import sandbox_fixture
from sandbox_fixture import Sandbox
from watch_support import ctest_timeout

KEYS = ["MODE", "SLAVEID", "SLAVES", "ISERVERIP", "USERNAME", "PASSWORD", "USE_1ST", "USE_2ND", "NONVARNO"]
WORKER = "/opt/quorLink/bin/loadbalance"
PASSWORD_INDEX = 9
LINE_BUFFER = 16384

MIPSEL_ELF = b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x08\x00" + bytes(32)
# Workers that are scripts, which run the stand-in with their arguments.
RUN_BY_SCRIPT = ("script", "script without #!", "other cpu shell", "long #! line")

# The stand-in status tool of a case: it answers from files of the state
# directory, so that a test can change an answer while the daemon runs, and
# notes every call with its time (the daemon's pauses show in them).
STATUS_SCRIPT = """#!/bin/sh
d=/opt/status-standin
n=1
[ "$3" = 2 ] && n=2
echo "$n $(date +%s.%N)" >>$d/calls
[ -f $d/delay$n ] && sleep "$(cat $d/delay$n)"
exec cat $d/answer$n 2>/dev/null
"""


# How the kernel takes a program, each of these a kind of worker: a "#!"
# naming a directory or another CPU's program (a shell, whose script the
# daemon's /bin/sh then runs, or another language's), a "#!" line longer
# than the kernel reads (for a shell, or not), a program cut off or empty, a
# program whose loader is missing, and MIPS programs of either byte order
# (one of them is the machine's own only on a MIPS router).
WORKER_KINDS = ["directory interpreter", "other cpu interpreter", "other cpu shell", "long #! line",
                "long #! line, no shell", "cut off", "empty", "loader missing", "mips big-endian",
                "mips little-endian"]
# And for the status tool: its "#!" a directory, an empty file, a
# big-endian MIPS program.
STATUS_KINDS = ["directory interpreter", "empty", "mips big-endian"]


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value.strip() else default


# ---- making a case -----------------------------------------------------------

def typo(rng, key):
    """A near miss of a key: a letter left out, added, swapped or changed."""
    i = rng.randrange(len(key))
    kind = rng.choice(["out", "added", "swapped", "changed"])
    if kind == "out":
        return key[:i] + key[i + 1:]
    if kind == "added":
        return key[:i] + rng.choice("AEIOUXQ_") + key[i:]
    if kind == "swapped" and i + 1 < len(key) and key[i] != key[i + 1]:
        return key[:i] + key[i + 1] + key[i] + key[i + 2:]
    return key[:i] + rng.choice("AEIOUXQZ") + key[i + 1:]


def number_value(rng, wanted):
    return rng.choice([str(wanted)] * 6 + [f'"{wanted}"', f" {wanted}", f"+{wanted}", f"{wanted}abc",
                                           f"0{wanted}", f'"{wanted}" trailing'])


def text_value(rng):
    alphabet = "abcXYZ019 .-_$*'!"
    text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
    return rng.choice([text, f'"{text}"', f'"{text}"', f'"a"b{text}"', f'"{text}', f'{text}"',
                       f' "{text}"', f'"{text}\rtail"', ""])


def settings_bytes(rng, mode, use1, use2):
    """A settings file in one of the fuzzer's shapes, around the wanted mode
    and use flags (which its lines may well spoil: that is the point)."""
    if rng.random() < 0.05:
        corpus = os.path.join(os.path.dirname(sandbox_fixture.paths["runner"]), "..", "fuzz", "corpus",
                              "settings_file")
        names = sorted(os.listdir(corpus))
        with open(os.path.join(corpus, rng.choice(names)), "rb") as f:
            return f.read()
    values = {
        "MODE": number_value(rng, mode),
        "SLAVEID": number_value(rng, rng.choice([0, 3, 7, 42, 123, 4294967295])),
        "SLAVES": number_value(rng, rng.choice([0, 0, 1, 2, 5, 19, 25])),
        "ISERVERIP": rng.choice(['"192.0.2.1"', "192.0.2.1", text_value(rng)]),
        "USERNAME": rng.choice(['"demo"', text_value(rng)]),
        "PASSWORD": rng.choice(['"s3cret-pw"', text_value(rng)]),
        "USE_1ST": number_value(rng, use1),
        "USE_2ND": number_value(rng, use2),
        "NONVARNO": number_value(rng, rng.choice([0, 0, 1])),
    }
    lines = []
    for key in rng.sample(KEYS, len(KEYS)):
        if rng.random() < 0.1:
            continue
        name = "MOD_QUORLINK_" + key
        shape = rng.random()
        if shape < 0.05:
            name = typo(rng, name)
        elif shape < 0.1:
            name = name.lower()
        elif shape < 0.13:
            name = name + " "
        elif shape < 0.16:
            name = " " + name
        elif shape < 0.18:
            name = "#" + name
        lines.append(f"{name}={values[key]}".encode())
        if rng.random() < 0.05:
            lines.append(f"{name}={number_value(rng, 9)}".encode())  # a second line: the first counts
    for _ in range(rng.choice([0, 0, 0, 1, 2])):
        extra = rng.choice([b"", b"# a comment", b"[section]", b"OTHER_KEY=1", b"  ", b"\"MOD_QUORLINK_MODE\"=2",
                            bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))).replace(b"\n", b""),
                            b"MOD_QUORLINK_PASSWORD=\"a\nb=c\"",
                            b"X=" + b"y" * rng.choice([LINE_BUFFER - 4, LINE_BUFFER, LINE_BUFFER + 10]) +
                            b"MOD_QUORLINK_MODE=2"])
        lines.insert(rng.randrange(len(lines) + 1), extra)
    if lines and rng.random() < 0.05:
        lines[0] = b"\xef\xbb\xbf" + lines[0]
    ending = rng.choice([b"\n"] * 4 + [b"\r\n"])
    text = ending.join(lines)
    if rng.random() < 0.8:
        text += ending
    return text


def link_answer(rng):
    """What the status tool answers for one link: (output, delay seconds,
    how it is made)."""
    name = rng.choice(["ppp0", "ppp1", "ppp2", "PPP3", "wwan0", "p" * 15, "p" * 16])
    kind = rng.choice(["name"] * 8 + ["N/A", "none", "nul", "cr", "late", "two fields", "hang"])
    if kind == "hang" and rng.random() < 0.7:
        kind = "name"  # each one costs 10 s of the daemon's and the check's time
    output = f"PPP\n  Status : up\n  Interface : {name}\n".encode()
    delay = 0
    if kind == "N/A":
        output = b"  Interface : N/A\n"
    elif kind == "none":
        output = rng.choice([b"", b"  Status : down\n"])
    elif kind == "nul":
        output = b"Status: up\0Interface : " + name.encode() + b"\n"
    elif kind == "cr":
        output = b"  Interface : " + name.encode() + b"\r\n"
    elif kind == "late":
        delay = 0.3
    elif kind == "two fields":
        output = b"Interface: " + name.encode() + b"\n"
    elif kind == "hang":
        delay = 30
    return output, delay, kind


class Case:
    def __init__(self, seed):
        self.seed = seed
        rng = random.Random(seed)
        self.rng = rng
        self.client = rng.random() < 0.6
        use1, use2 = rng.choice([(1, 1), (1, 1), (1, 0), (0, 1), (0, 0)])
        self.settings = settings_bytes(rng, 2 if self.client else rng.choice([0, 1, 3]), use1, use2)
        self.answers = [link_answer(rng), link_answer(rng)]
        self.status = rng.choice(["script"] * 12 + ["missing", "not executable", "other cpu"] + STATUS_KINDS)
        self.worker = rng.choice(["standin"] * 20 + ["script", "script without #!", "other cpu", "missing",
                                                     "not executable"] + WORKER_KINDS)
        self.change = rng.choice([None, "same", "case", "down", "N/A", "rename", "up"]) if rng.random() < 0.4 else None
        # A worker a dead daemon left (the stand-in, at the worker path).
        self.leftover = self.worker == "standin" and rng.random() < 0.15

    def describe(self):
        return (f"seed {self.seed}: {'client' if self.client else 'slave'} worker {self.worker}, status "
                f"{self.status}, answers {[a[2] for a in self.answers]}, change {self.change}"
                f"{', a leftover worker' if self.leftover else ''}")


# ---- running a case ----------------------------------------------------------

def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def replace(path, data):
    write(path + ".new", data)
    os.replace(path + ".new", path)


def masked(argv):
    argv = list(argv)
    if len(argv) > PASSWORD_INDEX and argv[1] == b"-r" and argv[PASSWORD_INDEX]:
        argv[PASSWORD_INDEX] = b"***"
    return argv


class CheckSaid:
    """A check run, its output taken byte for byte (as Latin-1 text, so that
    every byte survives the round trip through shlex)."""

    def __init__(self, done):
        self.status = done.returncode
        self.stdout = done.stdout.decode("latin-1")
        self.stderr = done.stderr.decode("latin-1")

    def lines(self, prefix):
        return [line[len(prefix) + 2:] for line in self.stdout.splitlines() if line.startswith(prefix + ": ")]

    def command(self):
        shown = self.lines("command")[0]
        return [word.encode("latin-1") for word in shlex.split(shown)]

    def start(self):
        return self.lines("start")[0] if self.lines("start") else ""


def run_check(sb, beside_daemon):
    if beside_daemon:
        command = ["nsenter", "-t", str(sb.pid), "-m", "--"] + sandbox_fixture.check_command()
    else:
        command = sb._runner_command() + ["--"] + sandbox_fixture.check_command()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=90, env=sb.env)
    return CheckSaid(done)


class Disagreement(Exception):
    pass


def run_case(test, case):
    """Runs one case; a disagreement raises."""
    rng = case.rng
    # The worker lingers after a SIGTERM, as one running its cleanup does, so
    # that a check run after the watcher has acted still sees it.
    sb = Sandbox(test, settings="", links=(None, None), worker=None, status=None, start=False,
                 worker_env={"LOADBALANCE_TERM_GRACE_MS": "60000"})
    try:
        _run_case(sb, case, rng)
    finally:
        beside = getattr(sb, "beside", None)
        if beside is not None and beside.poll() is None:
            beside.kill()
            beside.wait()
        sb.close()


def _run_case(sb, case, rng):
    write(sb.settings_path, case.settings)
    for link, (output, delay, _kind) in zip((1, 2), case.answers):
        replace(os.path.join(sb.state_dir, f"answer{link}"), output)
        if delay:
            write(os.path.join(sb.state_dir, f"delay{link}"), f"{delay}\n".encode())
    status_content = {"script": STATUS_SCRIPT.encode(), "not executable": STATUS_SCRIPT.encode(),
                      "other cpu": MIPSEL_ELF, "directory interpreter": b"#!/usr/bin\n" + STATUS_SCRIPT.encode(),
                      "empty": b"", "mips big-endian": program_files.MIPS_BIG_ENDIAN}.get(case.status)
    if status_content is not None:
        sb.status_path = write(os.path.join(sb.dir, "status-tool"), status_content,
                               0o644 if case.status == "not executable" else 0o755)
    standin = sandbox_fixture.paths["worker"]
    # The stand-in gets the script's arguments and runs as the worker: its
    # command line can be read while it runs, whatever its length.
    body = f'exec {standin} "$@"\n'
    foreign = write(os.path.join(sb.dir, "python3"), MIPSEL_ELF, 0o755)
    foreign_shell = os.path.join(sb.dir, "mips", "sh")
    os.makedirs(os.path.dirname(foreign_shell))
    write(foreign_shell, program_files.MIPS_BIG_ENDIAN, 0o755)
    with open(standin, "rb") as f:
        cut = f.read(100)
    worker_content = {
        "standin": None,
        "script": f'#!/bin/sh\n{body}'.encode(),
        "script without #!": body.encode(),
        "other cpu": MIPSEL_ELF,
        "not executable": f'#!/bin/sh\n{body}'.encode(),
        "directory interpreter": f"#!/usr/bin\n{body}".encode(),
        "other cpu interpreter": f"#!{foreign}\nimport os\n".encode(),
        "other cpu shell": f"#!{foreign_shell}\n{body}".encode(),
        "long #! line": f"{program_files.long_hash_bang(length=rng.randrange(257, 400))}\n{body}".encode(),
        "long #! line, no shell": f"{program_files.long_hash_bang('python3', 300)}\nprint()\n".encode(),
        "cut off": cut,
        "empty": b"",
        "loader missing": program_files.with_missing_loader(program_files.program_candidates(standin)) or MIPSEL_ELF,
        "mips big-endian": program_files.MIPS_BIG_ENDIAN,
        "mips little-endian": program_files.MIPS_LITTLE_ENDIAN,
    }
    if case.worker == "standin":
        sb.worker_path = standin
    elif case.worker != "missing":
        sb.worker_path = write(os.path.join(sb.dir, "worker"), worker_content[case.worker],
                               0o644 if case.worker == "not executable" else 0o755)

    leftover = None
    if case.leftover:
        # The namespace's first process leaves a worker whose parent has
        # gone, as a killed daemon does, and stays; the check and then the
        # daemon are started into that namespace.
        sb.start(command=["/bin/sh", "-c", f"(env -u LOADBALANCE_TERM_GRACE_MS {WORKER} slave 99 &); "
                                           "exec sleep 600"])
        leftover = sb.wait_until(lambda: next((e.pid for e in sb.starts() if e.argv[-1:] == ["99"]), None), 10,
                                 "the leftover worker")
        sb.note_worker(leftover)
    said = run_check(sb, beside_daemon=leftover is not None)
    context = lambda: f"the check said:\n{said.stdout}{said.stderr}\n{sb.describe()}"  # noqa: E731
    if leftover is not None:
        running = said.lines("running")
        if said.lines("daemon") != ["no quorLinkd runs here"] or len(running) != 1 or \
                not running[0].startswith(f"worker {leftover}: no quorLinkd runs here") or \
                "a quorLinkd started now ends it first" not in running[0]:
            raise Disagreement(f"the check did not name the leftover worker {leftover}\n{context()}")
    if not said.lines("result"):
        raise Disagreement(f"the check gave no result (status {said.status})\n{context()}")
    status = said.status
    start = said.start()
    if status not in (0, 1, 2, 3, 4, 5):
        raise Disagreement(f"unexpected status {status}\n{context()}")
    # The calls the check made are not the daemon's.
    calls_file = os.path.join(sb.state_dir, "calls")
    if os.path.exists(calls_file):
        os.unlink(calls_file)

    if leftover is None:
        sb.start()
    else:
        start_daemon_beside(sb)
        # As the check said: the leftover is ended first.
        sb.wait_until(lambda: any(e.pid == leftover for e in sb.worker_signals()), 10,
                      "the leftover worker's SIGTERM")
    hang = max(delay for _o, delay, _k in case.answers) >= 10
    budget = 40 if hang else 15

    def worker_runs():
        starts = [e for e in sb.starts() if e.pid != leftover]
        return starts[0] if starts else None

    # What the daemon is to do, from the check's own lines (a status of 1
    # for the settings stands before the others, which the lines still tell).
    worker_ok = said.lines("worker")[0].split(": ")[1].startswith("executable")
    tool_ok = not case_is_client(said) or said.lines("status tool")[0].split(": ")[1].startswith("executable")
    now = start.startswith(("now", "tried now"))
    settling = start.startswith("wait for the settling time")
    expected = 2 if not worker_ok else 3 if not tool_ok else 0 if now else 5 if settling else 4
    if status != 1 and status != expected:
        raise Disagreement(f"status {status}, while its lines say {expected}\n{context()}")

    if now and worker_ok:
        first = sb.wait_until(worker_runs, budget, "the worker's start the check predicted")
        # Its command line byte for byte, while it runs (the report line
        # is cut at 8 KiB); a worker that has ended already left its report.
        argv = [a.encode("latin-1") for a in first.argv]
        try:
            with open(f"/proc/{first.pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1] or argv
        except OSError:
            pass
        if case.worker in RUN_BY_SCRIPT:
            argv = [WORKER.encode()] + argv[1:]  # the stand-in's own path stands where the script's stood
        if masked(argv) != said.command():
            raise Disagreement(f"the worker got {argv!r}, the check showed {said.command()!r}\n{context()}")
        if case.change and case_is_client(said) and case.worker == "standin":
            watch_after_change(sb, case, rng, said, context)
        return

    if now:
        sb.wait_log("loadbalance terminated", timeout=budget)
    elif not tool_ok or case.status != "script":
        sb.wait_log("Waiting for interfaces", timeout=budget)
        time.sleep(2.5)  # a few of the wait's one-second rounds
        if any(t.startswith("Found") for t in sb.texts()):
            raise Disagreement(f"the check said the daemon finds no link, and it found one\n{context()}")
        # Whether the status tool ran at all (it notes each call): as the
        # check said it can be run, or not.
        if (len(sb.status_calls()) > 0) != tool_ok:
            raise Disagreement(f"the check said the status tool {'can' if tool_ok else 'cannot'} be run; it made "
                               f"{len(sb.status_calls())} calls\n{context()}")
    else:
        # No start after the first probe, and the next probe comes after the
        # short pause (a link in use has no name) or the long one (settling).
        calls = wait_passes(sb, 2, budget + 10)
        second_link_delay = min(case.answers[1][1], 10)  # a tool that hangs is ended at 10 s
        pause = calls[2][1] - calls[1][1] - second_link_delay
        if (pause > 4.5) != settling or (not settling and pause > 3):
            raise Disagreement(f"the check said {start!r}; the daemon paused {pause:.1f} s between its probes\n"
                               f"{context()}")
    if worker_runs():
        raise Disagreement(f"the check said no worker would run now, and one ran\n{context()}")
    return


def start_daemon_beside(sb):
    """Starts the daemon into the namespace of the sandbox's first process,
    its output on that process's (which the sandbox reads), as an init
    would start it after a daemon was killed. It ends with the sandbox."""
    daemon = ["nsenter", "-t", str(sb.pid), "-m", "--"] + sandbox_fixture.daemon_command()
    with open(f"/proc/{sb.pid}/fd/1", "wb") as out, open(f"/proc/{sb.pid}/fd/2", "wb") as err:
        process = subprocess.Popen(daemon, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=sb.env)
    sb.beside = process


def case_is_client(said):
    return said.lines("mode")[:1] and said.lines("mode")[0].startswith("client")


def wait_passes(sb, passes, timeout):
    """Waits until the daemon has begun its passes-th probe after the first
    one (two calls a pass) and returns the calls."""
    return sb.wait_until(lambda: (lambda c: c if len(c) >= 2 * passes - 1 else None)(sb.status_calls()),
                         timeout, f"{passes} probes")


def watch_after_change(sb, case, rng, said, context):
    """A link's answer changes while the worker runs; the check, beside the
    daemon, says what the daemon does about the worker."""
    link = rng.choice([1, 2])
    output, _delay, _kind = case.answers[link - 1]
    name = None
    for line in output.replace(b"\0", b"\n").split(b"\n"):
        fields = line.split()
        if b"Interface" in line and len(fields) >= 3:
            name = fields[2].decode("latin-1")
            break
    new = {"same": name, "case": (name or "ppp0").swapcase(), "down": None, "N/A": "N/A", "rename": "ppp7",
           "up": "ppp8"}[case.change]
    answer = b"" if new is None else f"  Interface : {new}\n".encode()
    replace(os.path.join(sb.state_dir, f"answer{link}"), answer)
    before = len(sb.status_calls())
    # The check asks after the change, and the daemon's watcher has seen it
    # once the check is done and one more pass has begun after that.
    beside = run_check(sb, beside_daemon=True)
    running = beside.lines("running")
    if len(running) != 1:
        raise Disagreement(f"after the change, the check saw {running!r}\n{beside.stdout}\n{context()}")
    restarts = "ends the worker within a second" in running[0]
    keeps = "the same command line" in running[0] or "it keeps running" in running[0]
    if restarts == keeps:
        raise Disagreement(f"the check's running line says neither: {running[0]!r}\n{context()}")
    changed = {1: "change of ppp interface name was detected", 2: "change of usb interface name was detected"}
    if restarts:
        sb.wait_until(lambda: any(t in changed.values() for t in sb.texts()), 15,
                      f"the restart the check predicted ({running[0]})")
        return
    sb.wait_until(lambda: len(sb.status_calls()) >= before + 6, 30, "three more watcher passes")
    if any(t in changed.values() for t in sb.texts()):
        raise Disagreement(f"the check said {running[0]!r}, and the daemon restarted the worker\n{context()}")


class CheckAgainstDaemon(unittest.TestCase):

    @ctest_timeout(600)
    def test_the_check_predicts_what_the_daemon_does(self):
        count = env_int("QUORLINK_DIFF_CASES", 60 if sandbox_fixture.sanitize or sandbox_fixture.emulator else 300)
        seed_text = os.environ.get("QUORLINK_DIFF_SEED", "1")
        first = random.randrange(1 << 30) if seed_text == "random" else int(seed_text)
        jobs = env_int("QUORLINK_DIFF_JOBS", 24)
        cases = [Case(first + i) for i in range(count)]
        failures = []
        lock = threading.Lock()

        def one(case):
            try:
                run_case(self, case)
            except Exception as error:  # a failed wait (AssertionError) or a Disagreement
                text = f"{case.describe()}\n{error}" if isinstance(error, (Disagreement, AssertionError)) \
                    else f"{case.describe()}\n{traceback.format_exc()}"
                with lock:
                    failures.append((case.seed, text))

        began = time.monotonic()
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            list(pool.map(one, cases))
        took = time.monotonic() - began
        kinds = (f"{sum(c.client for c in cases)} meant as client mode, {sum(bool(c.change) for c in cases)} with "
                 f"a change while the worker runs, {sum(c.leftover for c in cases)} with a leftover worker, "
                 f"{sum(any(a[2] == 'hang' for a in c.answers) for c in cases)} with a hanging status tool, "
                 f"{sum(c.worker in WORKER_KINDS for c in cases)} workers and "
                 f"{sum(c.status in STATUS_KINDS for c in cases)} status tools of the kinds the kernel takes "
                 "apart")
        print(f"\ndifferential: {len(cases)} cases from seed {first} in {took:.1f} s, {jobs} at a time ({kinds}); "
              f"{len(failures)} disagreements",
              file=sys.stderr)
        failures.sort()
        for seed, text in failures:
            print(f"disagreement: {text.splitlines()[0]}: {text.splitlines()[1][:200]}", file=sys.stderr)
        for seed, text in failures[:5]:
            print(f"\n---- case seed {seed} (re-run: QUORLINK_DIFF_SEED={seed} QUORLINK_DIFF_CASES=1)\n{text}",
                  file=sys.stderr)
        self.assertEqual([seed for seed, _ in failures], [], "the check and the daemon disagree")


if __name__ == "__main__":
    unittest.main()
