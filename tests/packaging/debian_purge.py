"""The .deb's maintainer scripts, for real: install it with dpkg -i (which
must enable and start nothing), enable it both ways the README gives
("update-rc.d quorLinkd defaults" and "systemctl enable quorLinkd"; where
systemctl cannot, what "deb-systemd-helper enable" does), start it through
the init script with the stand-in worker, and purge it while it runs (once
at once, once after a remove, which must stop the daemon and leave the init
script). Then no /etc/rc?.d link, no systemd enablement (and no
deb-systemd-helper state) and no daemon or worker is left, and nothing of
the package is on disk.

All in private mount and pid namespaces, with /usr, /etc, /var and /opt as
overlays whose writable layers live in a tmpfs, and /run a tmpfs of its own
(so systemd does not run there: the stop goes through invoke-rc.d and the
init script). The container's policy-rc.d, which forbids every action, is
hidden in the namespace, as on a real system. Needs root."""

import os
import subprocess
import tempfile

import pkgtest

INSIDE = r"""
set -eu
scratch=$1 deb=$2 worker=$3 daemon=$4
""" + pkgtest.SYSTEM_OVERLAYS + r"""mount -t tmpfs quorlink-purge /run
# The daemon's log goes nowhere (a plain file is no socket).
if [ -e /dev/log ]; then : >"$scratch/no-log"; mount --bind "$scratch/no-log" /dev/log; fi
rm -f /usr/sbin/policy-rc.d

# Every trace of the package that a purge must take away.
traces() {
    for link in /etc/rc?.d/[SK][0-9][0-9]quorLinkd; do [ -e "$link" ] || [ -L "$link" ] && echo "$link"; done
    find /etc/systemd /var/lib/systemd -name 'quorLinkd*' 2>/dev/null || true
    for pid in /proc/[0-9]*; do
        read -r comm <"$pid/comm" 2>/dev/null || continue
        case $comm in quorLinkd | loadbalance) echo "process ${pid#/proc/} $comm" ;; esac
    done
    [ -e "$daemon" ] && echo "$daemon"
    [ -e /etc/init.d/quorLinkd ] && echo /etc/init.d/quorLinkd
    return 0
}

# once purged at once, once removed first and purged then
for how in purge remove; do
    dpkg -i "$deb" >/dev/null
    echo "== after install ($how)"
    traces
    cp "$worker" /opt/quorLink/bin/loadbalance
    mkdir -p /opt/quorLink/etc
    printf 'MOD_QUORLINK_SLAVEID=7\n' >/opt/quorLink/etc/settings

    update-rc.d quorLinkd defaults >/dev/null
    if systemctl enable quorLinkd >/dev/null 2>&1; then
        echo "enabled by systemctl" >&2
    else
        deb-systemd-helper enable quorLinkd.service >/dev/null
        echo "enabled by deb-systemd-helper" >&2
    fi
    /etc/init.d/quorLinkd start >/dev/null
    for _ in $(seq 300); do
        pgrep -x loadbalance >/dev/null && break
        sleep 0.1
    done
    echo "== enabled and started ($how)"
    traces

    if [ "$how" = remove ]; then
        dpkg --remove quorlinkd >/dev/null
        echo "== after remove"
        traces
    fi
    dpkg --purge quorlinkd >/dev/null
    echo "== after purge ($how)"
    traces
    rm -f /opt/quorLink/bin/loadbalance /opt/quorLink/etc/settings
done
echo "== end"
"""


def main():
    args = pkgtest.parse_args()
    if os.geteuid() != 0:
        pkgtest.skip("needs root for the namespaces and dpkg")
    if not args.standin_worker:
        pkgtest.skip("the stand-ins are not built")
    for tool in ("dpkg", "dpkg-deb", "unshare", "update-rc.d", "deb-systemd-helper", "start-stop-daemon",
                 "pgrep"):
        pkgtest.need_tool(tool)
    checks = pkgtest.Checks()
    daemon = f"{pkgtest.install_prefix(args.build_dir)}/bin/quorLinkd"

    with tempfile.TemporaryDirectory(prefix="quorlink-purge-") as tmp:
        out = os.path.join(tmp, "out")
        pkgtest.run_ok(["cpack", "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
                        "-B", out])
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        if not checks.check(len(debs) == 1, f"expected one .deb, found {debs}"):
            checks.finish()
        scratch = os.path.join(tmp, "scratch")
        os.mkdir(scratch)
        # In a pid namespace of its own, whatever is left running ends with it.
        done = pkgtest.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
                            "--", "sh", "-c", INSIDE, "sh", scratch, os.path.join(out, debs[0]),
                            args.standin_worker, daemon],
                           stdin=subprocess.DEVNULL, timeout=240)
        print(done.stdout + done.stderr, end="")
        if not checks.check(done.returncode == 0 and "== end" in done.stdout,
                            f"the run in the namespace failed (exit {done.returncode}):\n{done.stderr}"):
            checks.finish()
        found = pkgtest.sections(done.stdout)
        for how in ("purge", "remove"):
            installed = found[f"after install ({how})"]
            # Installing enables and starts nothing: the daemon, its script and
            # deb-systemd-helper's note of the links enabling would make.
            checks.check(sorted(line for line in installed if not line.startswith("/var/lib/systemd/")) ==
                         sorted([daemon, "/etc/init.d/quorLinkd"]), f"after dpkg -i ({how}): {installed}")
            enabled = found[f"enabled and started ({how})"]
            checks.check(sum(line.startswith("/etc/rc") for line in enabled) >= 7,
                         f"update-rc.d quorLinkd defaults made no rc links ({how}): {enabled}")
            checks.check(any(line.endswith(".wants/quorLinkd.service") for line in enabled),
                         f"the unit was not enabled ({how}): {enabled}")
            checks.check(any(line.endswith(" quorLinkd") for line in enabled)
                         and any(line.endswith(" loadbalance") for line in enabled),
                         f"the daemon and its worker are not running ({how}): {enabled}")
            checks.check(found[f"after purge ({how})"] == [],
                         f"left after dpkg --purge ({how}): {found[f'after purge ({how})']}")
        # A remove stops the daemon and its worker and takes the daemon away;
        # the init script (a conffile) and the links stay until the purge.
        removed = found["after remove"]
        checks.check(not any(line.startswith("process ") for line in removed) and daemon not in removed,
                     f"left running or installed after dpkg --remove: {removed}")
        checks.check("/etc/init.d/quorLinkd" in removed, f"dpkg --remove took the init script: {removed}")
    checks.finish()


if __name__ == "__main__":
    main()
