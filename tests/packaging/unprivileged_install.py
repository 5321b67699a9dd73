"""A plain configure, build, install (into DESTDIR), the router tarballs and
cpack, all with no options, work for an ordinary user: nothing in them needs root. The default
prefix is /opt/quorLink, and a prefix the user gives is kept."""

import os
import pwd
import shutil
import tempfile

import pkgtest

USER = "nobody"


def main():
    args = pkgtest.parse_args()
    checks = pkgtest.Checks()
    if os.geteuid() == 0:
        setpriv = pkgtest.need_tool("setpriv")
        user = pwd.getpwnam(USER)
        as_user = [setpriv, f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]
        readable = pkgtest.run(as_user + ["test", "-r", os.path.join(args.source_dir, "CMakeLists.txt")])
        copy_source = readable.returncode != 0
    else:
        as_user = []  # already an ordinary user
        copy_source = False

    with tempfile.TemporaryDirectory(prefix="quorlink-user-") as tmp:
        os.chmod(tmp, 0o777)
        source_dir = args.source_dir
        if copy_source:
            # The clone sits where that user cannot go (under a directory only
            # root may enter): the user builds a copy of it, build trees left out.
            source_dir = os.path.join(tmp, "source")
            top = os.path.abspath(args.source_dir)
            shutil.copytree(top, source_dir, symlinks=True,
                            ignore=lambda d, names: [n for n in names if os.path.abspath(d) == top and
                                                     (n.startswith("build") or n == ".git")])
            for d, _, files in os.walk(source_dir):
                os.chmod(d, 0o755)
                for name in files:
                    path = os.path.join(d, name)
                    if not os.path.islink(path):
                        mode = os.stat(path).st_mode
                        os.chmod(path, mode | 0o444 | (0o111 if mode & 0o100 else 0))
        env = ["env", "-i", f"HOME={tmp}", f"PATH={os.environ.get('PATH', '/usr/bin:/bin')}"]
        build = f"{tmp}/build"
        steps = [  # command, working directory
            (["cmake", "-S", source_dir, "-B", build, "-DQUORLINK_TESTS=OFF"], tmp),
            (["cmake", "--build", build, "-j", str(os.cpu_count() or 2)], tmp),
            (["env", f"DESTDIR={tmp}/stage", "cmake", "--install", build], tmp),
            (["cmake", "--build", build, "--target", "router-tarballs"], tmp),
        ]
        if shutil.which("dpkg-deb"):
            steps.append((["cpack"], build))
        for step, cwd in steps:
            done = pkgtest.run(as_user + env + step, cwd=cwd)
            if not checks.check(done.returncode == 0, f"{' '.join(step)} failed:\n{done.stdout}{done.stderr}"):
                break
        else:
            checks.check(pkgtest.cache_var(build, "CMAKE_INSTALL_PREFIX") == "/opt/quorLink",
                         "the default install prefix is not /opt/quorLink")
            checks.check(os.access(f"{tmp}/stage/opt/quorLink/bin/quorLinkd", os.X_OK),
                         "the daemon was not installed at /opt/quorLink/bin/quorLinkd")
            checks.check(not os.path.exists(f"{tmp}/stage/opt/quorLink/bin/loadbalance"),
                         "a plain install installed the stand-in worker")
            packages = os.listdir(build)
            tarballs = sorted(p for p in packages if p.endswith(".tar.gz"))
            checks.check([t.rsplit("-", 1)[1] for t in tarballs] == ["procd.tar.gz", "sysv.tar.gz"],
                         f"router-tarballs made {tarballs}")
            if shutil.which("dpkg-deb"):
                checks.check(any(p.endswith(".deb") for p in packages), f"cpack made no .deb: {packages}")

            # A prefix given by the user wins over the default.
            configure = ["cmake", "-S", source_dir, "-B", f"{tmp}/given", "-DQUORLINK_TESTS=OFF",
                         "-DCMAKE_INSTALL_PREFIX=/usr/local"]
            given = pkgtest.run(as_user + env + configure, cwd=tmp)
            checks.check(given.returncode == 0 and
                         pkgtest.cache_var(f"{tmp}/given", "CMAKE_INSTALL_PREFIX") == "/usr/local",
                         f"a given install prefix was not kept:\n{given.stderr}")
            # ... and it is what the unit and the init scripts name.
            for configured, line in (("quorLinkd.service", "ExecStart=/usr/local/bin/quorLinkd"),
                                     ("sysv/quorLinkd", "DAEMON=/usr/local/bin/quorLinkd"),
                                     ("procd/quorLinkd", "PROG=/usr/local/bin/quorLinkd")):
                try:
                    with open(f"{tmp}/given/packaging/{configured}") as f:
                        named = line in f.read().splitlines()
                except OSError:
                    named = False
                checks.check(named, f"with the prefix /usr/local, {configured} does not say {line}")

    checks.finish()


if __name__ == "__main__":
    main()
