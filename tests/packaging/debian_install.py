"""The .deb, installed for real with dpkg -i: afterwards "man quorLinkd" shows
the page, /opt/quorLink/etc is there for the settings (root's alone),
"systemd-analyze verify" passes on the unit where the package put
it (its Documentation=man:quorLinkd(8) resolves, its ExecStart exists), /lib,
/bin and /sbin are what they were, and dpkg --purge takes it all away again.

This machine is not changed: it all happens in a private mount namespace in
which /usr, /etc, /var and /opt are overlays whose writable layers live in a
tmpfs that vanishes with the namespace. Needs root."""

import os
import subprocess
import tempfile

import pkgtest

INSIDE = r"""
set -eu
scratch=$1 deb=$2 unit=$3 daemon=$4
""" + pkgtest.SYSTEM_OVERLAYS + r"""echo "== links before"
for link in /lib /bin /sbin; do echo "$link $(readlink "$link" || echo not-a-symlink)"; done
dpkg -i "$deb" >/dev/null
echo "== man -w"
man -w quorLinkd
echo "== man"
MANWIDTH=80 man quorLinkd 2>&1 | head -n 5
echo "== settings dir"
stat -c '%A %U' /opt/quorLink/etc 2>/dev/null || echo missing
echo "== verify"
systemd-analyze verify "$unit" 2>&1 && echo "exit 0"
echo "== links after"
for link in /lib /bin /sbin; do echo "$link $(readlink "$link" || echo not-a-symlink)"; done
dpkg --purge quorlinkd >/dev/null
echo "== after purge"
for path in "$unit" "$daemon" /usr/share/man/man8/quorLinkd.8.gz; do [ -e "$path" ] && echo "$path"; done
echo "== end"
"""


def main():
    args = pkgtest.parse_args()
    if os.geteuid() != 0:
        pkgtest.skip("needs root for the mount namespace and dpkg")
    for tool in ("dpkg", "dpkg-deb", "man", "systemd-analyze", "unshare"):
        pkgtest.need_tool(tool)
    checks = pkgtest.Checks()
    prefix = pkgtest.install_prefix(args.build_dir)
    unit = os.path.join(pkgtest.PACKAGE_UNIT_DIR, "quorLinkd.service")

    with tempfile.TemporaryDirectory(prefix="quorlink-dpkg-") as tmp:
        out = os.path.join(tmp, "out")
        pkgtest.run_ok(["cpack", "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
                        "-B", out])
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        if not checks.check(len(debs) == 1, f"expected one .deb, found {debs}"):
            checks.finish()
        scratch = os.path.join(tmp, "scratch")
        os.mkdir(scratch)
        done = pkgtest.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", INSIDE, "sh",
                            scratch, os.path.join(out, debs[0]), unit, f"{prefix}/bin/quorLinkd"],
                           stdin=subprocess.DEVNULL, timeout=240)
        print(done.stdout, end="")
        if not checks.check(done.returncode == 0 and "== end" in done.stdout,
                            f"the install in the namespace failed (exit {done.returncode}):\n{done.stderr}"):
            checks.finish()
        found = pkgtest.sections(done.stdout)
        checks.check(found["man -w"] == ["/usr/share/man/man8/quorLinkd.8.gz"],
                     f"man -w quorLinkd after dpkg -i: {found['man -w']}")
        checks.check(found["man"] and found["man"][0].startswith("QUORLINKD(8)"),
                     f"man quorLinkd after dpkg -i shows: {found['man']}")
        checks.check(found["settings dir"] == ["drwx------ root"],
                     f"/opt/quorLink/etc after dpkg -i: {found['settings dir']}")
        checks.check(found["verify"] == ["exit 0"], f"systemd-analyze verify {unit}: {found['verify']}")
        checks.check(found["links after"] == found["links before"],
                     f"dpkg -i changed {found['links before']} into {found['links after']}")
        checks.check(found["after purge"] == [], f"left after dpkg --purge: {found['after purge']}")

    checks.finish()


if __name__ == "__main__":
    main()
