"""A musl toolchain file, configured on a machine whose apt does not know the
target's architecture, fetches that architecture's musl-dev all the same
(into a private apt state) and unpacks it into the build tree, and the
machine's dpkg architectures are what they were. Needs Debian's archive; a
missing cross compiler only ends the configure after the fetch."""

import os
import shutil
import subprocess
import tempfile

import pkgtest

# toolchain file, Debian's name for the CPU, musl's directory name, compiler
# (The MIPS ones build musl from Debian's source package instead, which the
# musl stage shows.)
TARGETS = (("musl-armhf", "armhf", "arm-linux-musleabihf", "arm-linux-gnueabihf"),
           ("musl-aarch64", "arm64", "aarch64-linux-musl", "aarch64-linux-gnu"))


def main():
    args = pkgtest.parse_args()
    for tool in ("apt-get", "dpkg", "cmake"):
        pkgtest.need_tool(tool)
    checks = pkgtest.Checks()
    foreign = lambda: pkgtest.run_ok(["dpkg", "--print-foreign-architectures"]).stdout.split()  # noqa: E731
    before = foreign()
    unknown = [target for target in TARGETS if target[1] not in before]
    if not unknown:
        pkgtest.skip(f"apt knows every router architecture here ({' '.join(before)}): nothing to show")
    toolchain, arch, triple, compiler = unknown[0]

    with tempfile.TemporaryDirectory(prefix="quorlink-musl-fetch-") as tmp:
        build = os.path.join(tmp, "build")
        configure = pkgtest.run(["cmake", "-S", args.source_dir, "-B", build, "-DCMAKE_BUILD_TYPE=MinSizeRel",
                                 f"-DCMAKE_TOOLCHAIN_FILE={args.source_dir}/cmake/toolchains/{toolchain}.cmake"],
                                stdin=subprocess.DEVNULL, timeout=240)
        libc = os.path.join(build, "musl-root", "usr", "lib", triple, "libc.a")
        checks.check(os.path.exists(libc),
                     f"{toolchain}: no {libc} after configuring (apt knows {before}):\n"
                     f"{configure.stdout}{configure.stderr}")
        if shutil.which(f"{compiler}-g++"):
            checks.check(configure.returncode == 0, f"{toolchain}: configure failed:\n{configure.stderr}")
        checks.check(foreign() == before, f"the dpkg architectures changed from {before} to {foreign()}")

    checks.finish()


if __name__ == "__main__":
    main()
