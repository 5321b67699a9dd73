"""The installed systemd unit passes systemd-analyze verify without a word
and keeps the stop and restart behaviour the daemon depends on."""

import configparser
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

import pkgtest


def stop_command(exec_stop):
    """ExecStop's command line as systemd runs it: "$$" is a "$" for the
    shell, which reads MAINPID from its environment."""
    return shlex.split(exec_stop.replace("$$", "$"))


def check_stop_command(checks, exec_stop):
    """ExecStop, run by the shells a Debian system may have as /bin/sh: it
    stops a running daemon and waits for its end, and says nothing and
    succeeds when the daemon has already ended, MAINPID then unset or naming
    a process that is gone."""
    command = stop_command(exec_stop)
    checks.check(command[:2] == ["/bin/sh", "-c"], f"ExecStop is not run by /bin/sh -c: {exec_stop!r}")
    script = command[2]
    shells = [shell for shell in (shutil.which("dash"), shutil.which("bash")) if shell]
    busybox = shutil.which("busybox")
    runs = [[shell, "-c", script] for shell in shells] + ([[busybox, "sh", "-c", script]] if busybox else [])
    env = {k: v for k, v in os.environ.items() if k != "MAINPID"}

    def stop(run, env):
        # In a session of its own: BusyBox's kill takes "" for 0, the
        # caller's whole process group.
        try:
            done = subprocess.run(run, env=env, capture_output=True, text=True, timeout=30, start_new_session=True)
            return done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as timed_out:
            return "still running after 30 s", str(timed_out.stdout or "") + str(timed_out.stderr or "")

    for run in runs:
        shell = " ".join(run[:-2])
        # The daemon has ended: systemd leaves MAINPID out of the environment.
        status, said = stop(run, env)
        checks.check(status == 0 and not said, f"{shell}: ExecStop with MAINPID unset: exit {status}, {said!r}")
        # A pid that names no process (reaped just now).
        gone = subprocess.Popen(["true"])
        gone.wait()
        status, said = stop(run, dict(env, MAINPID=str(gone.pid)))
        checks.check(status == 0 and not said, f"{shell}: ExecStop with MAINPID gone: exit {status}, {said!r}")
        # A running daemon: SIGTERM, and the stop waits for its end. (The
        # stand-in ends a moment after its SIGTERM, so the wait is seen.)
        # It is reaped at its end, as systemd reaps its main process: a
        # zombie would pass "kill -0" for ever.
        daemon = subprocess.Popen(["sh", "-c", "trap 'sleep 0.5; exit 0' TERM; while :; do sleep 0.1; done"])
        reaper = threading.Thread(target=daemon.wait)
        reaper.start()
        time.sleep(0.2)  # its trap is set
        status, said = stop(run, dict(env, MAINPID=str(daemon.pid)))
        reaper.join(timeout=5)  # ended already, if the stop waited for it
        ended = daemon.returncode
        if ended is None:
            daemon.kill()
            reaper.join()
        checks.check(status == 0 and not said and ended is not None,
                     f"{shell}: ExecStop of a running daemon: exit {status}, {said!r}, "
                     f"daemon {'still running' if ended is None else 'ended'}")


# What the daemon, its worker and their up and cleanup scripts need, and the
# settings that would take it away: writing /proc/sys/net, loading modules,
# device nodes (/dev/ppp, /dev/net/tun), the network, the clock, sockets of
# any family, /etc, /opt/quorLink and /var/run, the tools' capabilities.
TAKES_WHAT_THE_WORKER_NEEDS = {
    "ProtectKernelTunables", "ProtectKernelModules", "ProtectClock", "PrivateDevices", "DeviceAllow",
    "DevicePolicy", "PrivateNetwork", "RestrictAddressFamilies", "IPAddressDeny", "ProcSubset", "ReadOnlyPaths",
    "InaccessiblePaths", "ReadWritePaths", "TemporaryFileSystem", "User", "DynamicUser", "PrivateUsers", "UMask",
    "PrivateTmp", "MemoryDenyWriteExecute", "RestrictRealtime", "AmbientCapabilities",
}
KEPT_CAPABILITIES = {"CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_NET_BIND_SERVICE", "CAP_SYS_ADMIN", "CAP_SYS_MODULE",
                     "CAP_SYS_PTRACE", "CAP_KILL", "CAP_MKNOD", "CAP_SYS_TIME", "CAP_DAC_OVERRIDE", "CAP_SETUID",
                     "CAP_SETGID", "CAP_CHOWN", "CAP_FOWNER", "CAP_SYS_RESOURCE", "CAP_SYS_NICE"}


def exposure(analyze, unit_path, env):
    """The overall exposure systemd-analyze security gives the unit file (with
    any drop-in beside it), or None."""
    done = pkgtest.run([analyze, "security", "--offline=true", "--no-pager", unit_path], env=env)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout + done.stderr)
    return float(found.group(1)) if found else None


def check_hardening(checks, analyze, source_dir, probe, env):
    """The hardening drop-in: verify says nothing of the unit with it, it
    leaves the worker what it needs, and it lowers the exposure that
    systemd-analyze security finds (printed; the booted-Debian stage
    measures it on a running unit)."""
    path = os.path.join(source_dir, "packaging", "systemd", "hardening.conf")
    with open(path) as f:
        text = f.read()
    dropin = configparser.ConfigParser(interpolation=None, strict=False)
    dropin.optionxform = str
    dropin.read_string(text)
    checks.check(dropin.sections() == ["Service"], f"hardening.conf has sections {dropin.sections()}")
    service = dropin["Service"] if dropin.has_section("Service") else {}
    taken = sorted(TAKES_WHAT_THE_WORKER_NEEDS & set(service))
    checks.check(not taken, f"hardening.conf takes from the worker what it needs: {taken}")
    checks.check(service.get("ProtectSystem") in ("yes", "true"),
                 f"ProtectSystem={service.get('ProtectSystem')}: the scripts may write /etc")
    dropped = set(service.get("CapabilityBoundingSet", "").lstrip("~").split())
    checks.check(service.get("CapabilityBoundingSet", "~").startswith("~") and not dropped & KEPT_CAPABILITIES,
                 f"capabilities the worker's tools use are dropped: {sorted(dropped & KEPT_CAPABILITIES)}")

    packaged = exposure(analyze, probe, env)
    dropin_dir = probe + ".d"
    os.mkdir(dropin_dir)
    shutil.copy(path, os.path.join(dropin_dir, "hardening.conf"))
    verify = pkgtest.run([analyze, "verify", probe], env=env)
    checks.check(verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(),
                 f"systemd-analyze verify with hardening.conf:\n{verify.stdout}{verify.stderr}")
    hardened = exposure(analyze, probe, env)
    print(f"systemd-analyze security --offline: exposure {packaged} as packaged, {hardened} with hardening.conf")
    checks.check(packaged is not None and hardened is not None and hardened < packaged,
                 f"hardening.conf does not lower the exposure: {packaged} -> {hardened}")
    shutil.rmtree(dropin_dir)


def main():
    args = pkgtest.parse_args()
    analyze = pkgtest.need_tool("systemd-analyze")
    checks = pkgtest.Checks()
    prefix = pkgtest.install_prefix(args.build_dir)
    unit_dir = pkgtest.install_dir(args.build_dir, "QUORLINK_SYSTEMD_UNIT_DIR")

    with tempfile.TemporaryDirectory(prefix="quorlink-unit-") as tmp:
        stage = os.path.join(tmp, "stage")
        pkgtest.staged_install(args.build_dir, stage)
        unit_path = pkgtest.in_stage(stage, os.path.join(unit_dir, "quorLinkd.service"))
        with open(unit_path) as f:
            text = f.read()

        unit = configparser.ConfigParser(interpolation=None, strict=False)
        unit.optionxform = str
        unit.read_string(text)
        service = unit["Service"]
        # The daemon does not fork and writes no pid file.
        checks.check(service.get("Type") == "simple", "Type is not simple")
        checks.check(service.get("ExecStart") == f"{prefix}/bin/quorLinkd",
                     f"ExecStart {service.get('ExecStart')} is not the installed daemon")
        # A stop: SIGTERM to the daemon alone, and a wait for its end; it
        # stops its worker itself.
        stop = service.get("ExecStop", "")
        checks.check("kill -TERM" in stop and "MAINPID" in stop and "while kill -0" in stop,
                     f"ExecStop does not send the daemon SIGTERM and wait for it: {stop!r}")
        check_stop_command(checks, stop)
        # A dead daemon's worker gets SIGTERM and the stop timeout to clean
        # up, not the SIGKILL that "mixed" sends the rest of the group at once.
        checks.check(service.get("KillMode") == "control-group",
                     f"KillMode is {service.get('KillMode')}, not control-group")
        checks.check(service.get("KillSignal", "SIGTERM") == "SIGTERM", "KillSignal is not SIGTERM")
        checks.check("TimeoutStopSec" in service, "no TimeoutStopSec")
        # At the stop timeout, what is left is killed, not waited for again.
        checks.check(service.get("TimeoutStopFailureMode") == "kill", "TimeoutStopFailureMode is not kill")
        checks.check(service.get("Restart") in ("always", "on-failure"), "the daemon is not restarted")
        checks.check("WantedBy" in unit["Install"], "the unit cannot be enabled")

        # verify wants the command to exist and its man page to be found:
        # point both at the staged install.
        staged_daemon = pkgtest.in_stage(stage, f"{prefix}/bin/quorLinkd")
        checks.check(os.access(staged_daemon, os.X_OK), "the daemon is not installed executable")
        probe = os.path.join(tmp, "quorLinkd.service")
        with open(probe, "w") as f:
            f.write(text.replace(f"ExecStart={prefix}/bin/quorLinkd", f"ExecStart={staged_daemon}"))
        env = dict(os.environ, MANPATH=pkgtest.in_stage(stage, f"{prefix}/share/man"))
        verify = pkgtest.run([analyze, "verify", probe], env=env)
        # Unknown or mistyped settings are only warnings: any word fails.
        checks.check(verify.returncode == 0 and not (verify.stdout + verify.stderr).strip(),
                     f"systemd-analyze verify:\n{verify.stdout}{verify.stderr}")

        check_hardening(checks, analyze, args.source_dir, probe, env)

    checks.finish()


if __name__ == "__main__":
    main()
