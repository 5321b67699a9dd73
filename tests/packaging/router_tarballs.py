"""The router tarballs (the "router-tarballs" target) cannot break the system
they are unpacked on. Each one is unpacked as the README says, "tar -C ROOT
-xzf", with GNU tar and with BusyBox tar, into a root whose lib, bin and sbin
are symlinks into usr/ (a merged-/usr system) and which has no /opt (as on
OpenWrt). Afterwards the three are still the same symlinks, nothing outside
the project's own paths has changed (apart from the mtime of a directory that
got a new entry), and the tarball's files are there. Each tarball holds the
daemon, its check tool, its man page (gzipped, as in the .deb) and one init
script at /etc/init.d/quorLinkd, and no systemd unit."""

import gzip
import hashlib
import os
import re
import stat
import tarfile
import tempfile

import pkgtest

SYMLINKS = {"lib": "usr/lib", "bin": "usr/bin", "sbin": "usr/sbin", "lib64": "usr/lib64"}


def make_root(root):
    for directory in ("usr/lib/systemd/system", "usr/lib64", "usr/bin", "usr/sbin", "etc/init.d", "var/run"):
        os.makedirs(os.path.join(root, directory))
    for name, target in SYMLINKS.items():
        os.symlink(target, os.path.join(root, name))
    for path, text in (("usr/lib64/ld-linux-x86-64.so.2", "the loader\n"), ("usr/bin/sh", "a shell\n"),
                       ("etc/init.d/rcS", "the firmware's\n"), ("etc/passwd", "root:x:0:0::/root:/bin/sh\n")):
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    os.chmod(os.path.join(root, "etc"), 0o751)  # tar must not reset it


def snapshot(root):
    """Everything under root (symlinks not followed): path -> description."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for path in [os.path.join(directory, name) for name in dirs + files] + ([root] if directory == root else []):
            info = os.lstat(path)
            entry = [stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid]
            if stat.S_ISLNK(info.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    entry.append(hashlib.sha256(f.read()).hexdigest())
            entry.append(info.st_mtime_ns)
            found[os.path.relpath(path, root)] = entry
    return found


def main():
    args = pkgtest.parse_args()
    busybox = pkgtest.need_tool("busybox")
    gnu_tar = pkgtest.need_tool("tar")
    checks = pkgtest.Checks()
    prefix = pkgtest.install_prefix(args.build_dir)
    initd_dir = pkgtest.PACKAGE_INITD_DIR
    daemon = f"{prefix}/bin/quorLinkd".lstrip("/")
    check_tool = f"{prefix}/bin/quorLinkd-check".lstrip("/")
    init_script = f"{initd_dir}/quorLinkd".lstrip("/")
    manual = f"{prefix}/share/man/man8/quorLinkd.8.gz".lstrip("/")
    with open(os.path.join(args.source_dir, "packaging", "quorLinkd.8"), "rb") as f:
        manual_text = f.read()
    # The project's own paths: what a tarball may add or change.
    own = (f"{prefix}".lstrip("/"), init_script)

    with tempfile.TemporaryDirectory(prefix="quorlink-tarballs-") as tmp:
        out = os.path.join(tmp, "out")
        pkgtest.run_ok(["cmake", f"-DQUORLINK_BUILD_DIR={args.build_dir}", f"-DQUORLINK_OUT_DIR={out}",
                        "-P", os.path.join(args.source_dir, "cmake", "RouterTarballs.cmake")])
        tarballs = sorted(name for name in os.listdir(out) if name.endswith(".tar.gz"))
        kinds = [name.rsplit("-", 1)[1][:-len(".tar.gz")] for name in tarballs]
        checks.check(kinds == ["procd", "sysv"], f"expected a procd and a sysv tarball, got {tarballs}")

        for name in tarballs:
            kind = name.rsplit("-", 1)[1][:-len(".tar.gz")]
            tarball = os.path.join(out, name)
            with tarfile.open(tarball) as archive:
                members = archive.getmembers()
            listed = sorted(m.name for m in members)
            # The daemon, its check tool, its compressed man page and the init
            # script, and otherwise only programs beside the daemon and more
            # compressed man pages.
            missing = sorted({daemon, check_tool, manual, init_script} - set(listed))
            checks.check(not missing, f"{name}: {missing} missing, holds {listed}")
            others = [path for path in listed if path != init_script and not
                      path.startswith(f"{prefix}/bin/".lstrip("/")) and not
                      re.fullmatch(re.escape(f"{prefix}/share/man/".lstrip("/")) + r"man[1-9]/[^/]+\.[1-9]\.gz", path)]
            checks.check(not others, f"{name}: holds what is neither a program nor a compressed man page: {others}")
            checks.check(all(m.isfile() for m in members), f"{name}: has entries that are no plain files")
            checks.check(all(m.uid == 0 and m.gid == 0 for m in members), f"{name}: files not owned by root")
            with tarfile.open(tarball) as archive:
                script = archive.extractfile(init_script).read().decode() if init_script in listed else ""
                if manual in listed:
                    checks.check(gzip.decompress(archive.extractfile(manual).read()) == manual_text,
                                 f"{name}: /{manual} is not the man page, gzipped")
            if kind == "procd":
                checks.check(script.startswith("#!/bin/sh /etc/rc.common") and "USE_PROCD=1" in script,
                             f"{name}: /{init_script} is not the procd script")
            else:
                checks.check("start-stop-daemon" in script, f"{name}: /{init_script} is not the SysV script")

            for tar, command in (("GNU tar", [gnu_tar]), ("BusyBox tar", [busybox, "tar"])):
                root = os.path.join(tmp, f"root-{kind}-{tar.split()[0]}")
                make_root(root)
                before = snapshot(root)
                done = pkgtest.run(command + ["-C", root, "-xzf", tarball])
                what = f"{name} unpacked by {tar}"
                if not checks.check(done.returncode == 0, f"{what}: exit {done.returncode}: {done.stderr}"):
                    continue
                after = snapshot(root)
                for link, target in SYMLINKS.items():
                    path = os.path.join(root, link)
                    checks.check(os.path.islink(path) and os.readlink(path) == target,
                                 f"{what}: /{link} is no longer a symlink to {target}")
                added = set(after) - set(before)
                # A directory that got a new entry has a new mtime; that is all.
                parents = {os.path.dirname(path) or "." for path in added}
                for path, entry in before.items():
                    now = after.get(path)
                    if now is not None and path in parents and stat.S_ISDIR(entry[0]):
                        now, entry = now[:-1], entry[:-1]
                    checks.check(now == entry, f"{what}: /{path} changed: {entry} -> {now}")
                outside = sorted(p for p in added if not any(p == o or p.startswith(o + "/") or
                                                             o.startswith(p + "/") for o in own))
                checks.check(not outside, f"{what}: added outside the project's paths: {outside}")
                for path in (daemon, check_tool, init_script):
                    checks.check(os.access(os.path.join(root, path), os.X_OK), f"{what}: /{path} is not executable")
                daemon_info = os.stat(os.path.join(root, daemon))
                checks.check(stat.S_IMODE(daemon_info.st_mode) == 0o755, f"{what}: the daemon's mode "
                             f"{oct(stat.S_IMODE(daemon_info.st_mode))}")

        # The daemon and the check tool in the tarballs are stripped.
        if "procd" in kinds and pkgtest.run(["which", "readelf"]).returncode == 0:
            for program in (daemon, check_tool):
                copy = os.path.join(tmp, os.path.basename(program))
                with tarfile.open(os.path.join(out, tarballs[kinds.index("procd")])) as archive:
                    if program in archive.getnames():
                        with open(copy, "wb") as f:
                            f.write(archive.extractfile(program).read())
                        sections = pkgtest.run_ok(["readelf", "-SW", copy]).stdout
                        checks.check(".symtab" not in sections, f"/{program} in the tarball is not stripped")

    checks.finish()


if __name__ == "__main__":
    main()
