"""The installed systemd unit passes systemd-analyze verify without a word
and keeps the stop and restart behaviour the daemon depends on."""

import configparser
import os
import tempfile

import pkgtest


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

    checks.finish()


if __name__ == "__main__":
    main()
