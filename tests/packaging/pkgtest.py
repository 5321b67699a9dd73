"""Shared bits of the packaging tests: arguments, skipping, checks, staged
installs and a look at the build's cache."""

import argparse
import os
import re
import shutil
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def parse_args(add_arguments=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--standin-worker")
    parser.add_argument("--standin-status")
    if add_arguments:
        add_arguments(parser)
    return parser.parse_args()


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def need_tool(name):
    path = shutil.which(name)
    if not path:
        skip(f"{name} is not installed")
    return path


def run(command, **kwargs):
    """Runs a command and returns the finished process, output as text."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, text=True, **kwargs)


def run_ok(command, **kwargs):
    done = run(command, **kwargs)
    if done.returncode != 0:
        sys.exit(f"FAILED: {' '.join(command)} exited {done.returncode}\n{done.stdout}{done.stderr}")
    return done


class Checks:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        if not ok:
            self.failed.append(what)
        return ok

    def finish(self):
        for what in self.failed:
            print(f"FAILED: {what}")
        if self.failed:
            sys.exit(1)
        print("all checks passed")


def cache_var(build_dir, name):
    pattern = re.compile(rf"^{re.escape(name)}(:[A-Z]+)?=(.*)$")
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            match = pattern.match(line.rstrip("\n"))
            if match:
                return match.group(2)
    return None


def install_prefix(build_dir):
    return cache_var(build_dir, "CMAKE_INSTALL_PREFIX")


def install_dir(build_dir, cache_name, prefix=None):
    """An install directory from the cache, absolute as installed under
    prefix (by default the configured one): a relative value is taken from
    the prefix, except that one under etc/ goes to /etc for the prefix /usr
    or /."""
    value = cache_var(build_dir, cache_name)
    prefix = prefix or install_prefix(build_dir)
    if value.startswith("/"):
        return value
    if value.startswith("etc/") and prefix.rstrip("/") in ("", "/usr"):
        return "/" + value
    return os.path.join(prefix, value)


# Where the packages (the .deb, the router tarballs) put the init files,
# whatever the install directories say: where the init systems look.
PACKAGE_UNIT_DIR = "/usr/lib/systemd/system"
PACKAGE_INITD_DIR = "/etc/init.d"


def staged_install(build_dir, stage, component=None, prefix=None):
    """cmake --install into stage through DESTDIR (with --prefix when
    given); returns the output."""
    command = ["cmake", "--install", build_dir]
    if component:
        command += ["--component", component]
    if prefix:
        command += ["--prefix", prefix]
    env = dict(os.environ, DESTDIR=stage)
    return run_ok(command, env=env).stdout


def in_stage(stage, path):
    return os.path.join(stage, path.lstrip("/"))


def files_under(root):
    """Every file and symlink under root, as paths relative to it."""
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def sections(output):
    """A script's output cut at its "== TITLE" lines: {TITLE: [lines]}."""
    result, title = {}, None
    for line in output.splitlines():
        if line.startswith("== "):
            title = line[3:]
            result[title] = []
        elif title:
            result[title].append(line)
    return result


# Shell lines, for a script run as root in a private mount namespace with
# $scratch an empty directory: /usr, /etc, /var and /opt become overlays whose
# writable layers live in a tmpfs at $scratch, so that dpkg can install and
# purge for real and the machine is left as it was when the namespace goes.
SYSTEM_OVERLAYS = r"""mount -t tmpfs quorlink-dpkg "$scratch"
for dir in usr etc var opt; do
    mkdir "$scratch/$dir.upper" "$scratch/$dir.work"
    mount -t overlay quorlink-dpkg \
        -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir"
done
"""
