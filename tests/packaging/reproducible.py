"""The same commit, built twice, gives the same packages byte for byte.

HEAD of the source tree is cloned twice (uncommitted changes are not part of
it), each clone is configured and built in a build tree of its own, at
another path, without the tests, and makes its router tarballs and its .deb.
The two sets of packages must be the same files with the same bytes, and
every tarball member must carry the commit's time. SOURCE_DATE_EPOCH is
unset for the builds, so the time comes from the commit."""

import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile

import pkgtest

JOBS = "4"


def build(source, build_dir):
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    pkgtest.run_ok(["cmake", "-S", source, "-B", build_dir, "-DQUORLINK_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                   env=env)
    pkgtest.run_ok(["cmake", "--build", build_dir, "-j", JOBS], env=env)
    pkgtest.run_ok(["cmake", "--build", build_dir, "--target", "router-tarballs"], env=env)
    packages = os.path.join(build_dir, "packages")
    os.mkdir(packages)
    for name in os.listdir(build_dir):
        if name.endswith(".tar.gz"):
            shutil.move(os.path.join(build_dir, name), packages)
    if shutil.which("dpkg-deb"):
        pkgtest.run_ok(["cpack", "-G", "DEB", "-B", os.path.join(build_dir, "deb")], cwd=build_dir, env=env)
        for name in os.listdir(os.path.join(build_dir, "deb")):
            if name.endswith(".deb"):
                shutil.move(os.path.join(build_dir, "deb", name), packages)
    return {name: hashlib.sha256(open(os.path.join(packages, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(packages))}, packages


def main():
    args = pkgtest.parse_args()
    git = pkgtest.need_tool("git")
    pkgtest.need_tool("tar")
    head = pkgtest.run([git, "-C", args.source_dir, "rev-parse", "HEAD"])
    if head.returncode != 0:
        pkgtest.skip("the source tree is no git checkout")
    # Both clones are set to this commit, even if another is made meanwhile.
    commit = head.stdout.strip()
    checks = pkgtest.Checks()
    commit_time = int(pkgtest.run_ok([git, "-C", args.source_dir, "log", "-1", "--format=%ct", commit]).stdout)

    with tempfile.TemporaryDirectory(prefix="quorlink-repro-") as tmp:
        results = []
        for n, where in ((1, "first"), (2, "second/deeper")):
            clone = os.path.join(tmp, where, "src")
            os.makedirs(os.path.dirname(clone))
            pkgtest.run_ok([git, "clone", "--quiet", "--shared", "--no-checkout", args.source_dir, clone],
                           stdin=subprocess.DEVNULL)
            pkgtest.run_ok([git, "-C", clone, "checkout", "--quiet", commit])
            results.append(build(clone, os.path.join(tmp, where, f"build{n}")))
        (first, first_dir), (second, _) = results
        print("\n".join(f"{name} {digest}" for name, digest in first.items()))
        checks.check(any(name.endswith(".tar.gz") for name in first), f"no tarball made: {sorted(first)}")
        if shutil.which("dpkg-deb"):
            checks.check(any(name.endswith(".deb") for name in first), f"no .deb made: {sorted(first)}")
        checks.check(sorted(first) == sorted(second), f"different packages: {sorted(first)} and {sorted(second)}")
        for name in sorted(set(first) & set(second)):
            checks.check(first[name] == second[name], f"{name} differs between the two builds")
        for name in first:
            if name.endswith(".tar.gz"):
                with tarfile.open(os.path.join(first_dir, name)) as archive:
                    times = {m.name: m.mtime for m in archive.getmembers()}
                checks.check(set(times.values()) == {commit_time},
                             f"{name}: member times {times}, want the commit's {commit_time}")

    checks.finish()


if __name__ == "__main__":
    main()
