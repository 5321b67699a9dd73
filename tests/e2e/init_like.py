#!/usr/bin/env python3
"""What an init does to the daemon, for the end-to-end tests: the command a
Sandbox runs in the daemon's place (ns-run keeps its pid).

  init_like.py respawn DAEMON...  starts the daemon, and starts it again at
                                  once when it has been killed (as BusyBox
                                  init's ::respawn: and procd do, without
                                  ending what the daemon left): once
  init_like.py pair DAEMON...     starts two daemons at the same moment

Like an init it adopts what its children leave (a child subreaper) and reaps
it. SIGINT, SIGTERM and SIGQUIT are passed on to the newest daemon still
running. Each daemon's start and end is one line on standard output:
"init_like: started PID" and "init_like: PID exit STATUS" (128+N when killed
by signal N). It exits once its daemons have ended: 0 when the last one
exited 0, 1 otherwise.
"""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def say(text):
    os.write(1, (f"init_like: {text}\n").encode())


def main():
    mode, command = sys.argv[1], sys.argv[2:]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    daemons = []
    respawns = 1 if mode == "respawn" else 0

    def start():
        pid = os.fork()
        if pid == 0:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)
            os.execv(command[0], command)
        daemons.append(pid)
        say(f"started {pid}")

    def pass_on(sig, _frame):
        if daemons:
            os.kill(daemons[-1], sig)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        signal.signal(sig, pass_on)
    start()
    if mode == "pair":
        start()
    last = 1
    while daemons:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid not in daemons:
            continue  # something a daemon left, adopted and reaped
        daemons.remove(pid)
        code = os.waitstatus_to_exitcode(status)
        code = 128 - code if code < 0 else code
        say(f"{pid} exit {code}")
        last = code
        if code == 128 + signal.SIGKILL and respawns > 0:
            respawns -= 1
            start()
    return 0 if last == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
