"""cpack -G DEB gives a package with the daemon and its check tool, the unit, the init scripts
and the man page (under /usr/share/man, where man finds it) (never the stand-ins), dependencies computed from the
binary, and no lintian error."""

import os
import re
import shutil
import tempfile

import pkgtest


def main():
    args = pkgtest.parse_args()
    dpkg_deb = pkgtest.need_tool("dpkg-deb")
    checks = pkgtest.Checks()
    prefix = pkgtest.install_prefix(args.build_dir)
    unit_dir, initd_dir = pkgtest.PACKAGE_UNIT_DIR, pkgtest.PACKAGE_INITD_DIR

    with tempfile.TemporaryDirectory(prefix="quorlink-deb-") as tmp:
        pkgtest.run_ok(["cpack", "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
                        "-B", tmp])
        debs = [name for name in os.listdir(tmp) if name.endswith(".deb")]
        if not checks.check(len(debs) == 1, f"expected one .deb, found {debs}"):
            checks.finish()
        deb = os.path.join(tmp, debs[0])

        field = lambda name: pkgtest.run_ok([dpkg_deb, "-f", deb, name]).stdout.strip()  # noqa: E731
        checks.check(field("Package") == "quorlinkd", f"package name {field('Package')}")
        # A musl build's package says so in its version, which dpkg -s shows.
        version = pkgtest.cache_var(args.build_dir, "CMAKE_PROJECT_VERSION")
        if pkgtest.cache_var(args.build_dir, "QUORLINK_LIBC") == "musl":
            version += "+musl"
        checks.check(field("Version") == version, f"version {field('Version')}, want {version}")
        arch = pkgtest.run_ok(["dpkg", "--print-architecture"]).stdout.strip() if shutil.which("dpkg") else None
        checks.check(arch is None or field("Architecture") == arch, f"architecture {field('Architecture')}")
        # dpkg-shlibdeps: the dynamic daemon needs at least the C library.
        checks.check(re.search(r"\blibc6 \(>= [0-9.]+\)", field("Depends")), f"Depends: {field('Depends')!r}")
        # And on nothing else: neither program uses the C++ runtime, and a
        # router or a minimal image has no libstdc++ to give it.
        others = [d.strip() for d in field("Depends").split(",") if not d.strip().startswith("libc6")]
        checks.check(not others, f"Depends on more than the C library: {others}")

        listing = pkgtest.run_ok([dpkg_deb, "-c", deb]).stdout
        contents = {line.split()[5].lstrip(".") for line in listing.splitlines()}
        modes = {line.split()[5].lstrip(".").rstrip("/"): line.split()[0] for line in listing.splitlines()}
        # The settings' directory, where the README copies them, is made by
        # the package and is root's alone: the settings hold a password.
        checks.check(modes.get("/opt/quorLink/etc") == "drwx------",
                     f"/opt/quorLink/etc in the package: {modes.get('/opt/quorLink/etc')}, want drwx------")
        # The man page where man finds it, not under the prefix.
        checks.check(f"{prefix}/share/man/man8/quorLinkd.8" not in contents, "the man page is under the prefix")
        for path in (f"{prefix}/bin/quorLinkd", f"{prefix}/bin/quorLinkd-check", "/usr/share/man/man8/quorLinkd.8.gz",
                     f"{unit_dir}/quorLinkd.service", f"{initd_dir}/quorLinkd", f"{prefix}/share/procd/quorLinkd",
                     "/usr/share/doc/quorlinkd/copyright", "/usr/share/doc/quorlinkd/changelog.gz"):
            checks.check(path in contents, f"missing from the package: {path}")
        for path in (f"{prefix}/bin/loadbalance", "/usr/bin/status"):
            checks.check(path not in contents, f"a stand-in is in the package: {path}")
        # dpkg itself never replaces a directory symlink, but nothing should
        # lean on that: no path through /lib, /bin or /sbin.
        for path in sorted(contents):
            checks.check(not path.startswith(("/lib/", "/bin/", "/sbin/")), f"a path outside /usr: {path}")

        control = os.path.join(tmp, "control")
        pkgtest.run_ok([dpkg_deb, "-e", deb, control])
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = f.read().split()
        checks.check(f"{initd_dir}/quorLinkd" in conffiles, f"the init script is not a conffile: {conffiles}")

        lintian = shutil.which("lintian")
        if lintian:
            report = pkgtest.run([lintian, "--pedantic", deb])
            print(report.stdout, end="")
            errors = [line for line in report.stdout.splitlines() if line.startswith("E:")]
            checks.check(not errors, "lintian errors:\n" + "\n".join(errors))
            checks.check(report.returncode == 0, f"lintian exited {report.returncode}:\n{report.stderr}")
        else:
            print("note: lintian is not installed, the package was not linted")

    checks.finish()


if __name__ == "__main__":
    main()
