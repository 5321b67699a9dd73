#!/usr/bin/env bash
# Packaging stage: builds the daemon in build-pkg and runs the packaging tests
# there (man page lint with groff and mandoc, systemd-analyze verify, the
# init scripts for real with Debian's and BusyBox's start-stop-daemon, the
# install layout, an unprivileged build and install, the .deb with lintian
# and installed with dpkg -i in a private mount namespace, enabled, started
# and purged there, the router tarballs unpacked by GNU and BusyBox tar, two
# builds of HEAD giving the same packages, the sandbox and its Ctrl-C), makes the .deb,
# then builds the static daemon in build-pkg-static, prints its size, makes
# its router tarballs and runs it once in the sandbox.
#
# The tools come from .ci/packages-packaging.txt. Without them the stage is
# skipped, except under CI, where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

missing=()
for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze groff mandoc man busybox \
    start-stop-daemon setpriv unshare tar readelf python3; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "packaging: not installed: ${missing[*]}" >&2
        exit 1
    fi
    echo "packaging: skipped, not installed: ${missing[*]} (see .ci/packages-packaging.txt)"
    exit 77  # test.sh reports this as skipped
fi

echo "--- packaging: build and tests (build-pkg)"
cmake -S . -B build-pkg -DQUORLINK_WERROR=ON >/dev/null
cmake --build build-pkg -j "$jobs" >/dev/null
(cd build-pkg && ctest -L packaging -j "$jobs" --output-on-failure --timeout 600)

echo "--- packaging: Debian package"
rm -f build-pkg/quorlinkd_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/quorlinkd_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Installed-Size\):/  \1:/p'
lintian --fail-on error "$deb"
echo "  $deb: lintian found no error"

echo "--- packaging: static daemon (build-pkg-static)"
cmake -S . -B build-pkg-static -DQUORLINK_STATIC=ON -DQUORLINK_TESTS=OFF -DQUORLINK_WERROR=ON >/dev/null
# Relinking makes the build print the size again.
rm -f build-pkg-static/quorLinkd
cmake --build build-pkg-static -j "$jobs" | grep 'static and stripped'
static=build-pkg-static/quorLinkd
if readelf -lW "$static" | grep -q 'program interpreter' || readelf -dW "$static" | grep -q NEEDED; then
    echo "packaging: $static is not fully static" >&2
    exit 1
fi
if readelf -SW "$static" | grep -q '\.symtab'; then
    echo "packaging: $static is not stripped" >&2
    exit 1
fi
rm -f build-pkg-static/quorLinkd-*.tar.gz
cmake --build build-pkg-static --target router-tarballs | sed -n 's/^-- /  /p'

# One start and stop of the static daemon in slave mode with the stand-in
# worker: the static build starts the worker (vfork, exec), takes the stop
# signal, sends SIGTERM and exits 0. Slave mode runs no probe (posix_spawn)
# and no watcher thread, so those are not exercised here.
if ((EUID == 0)); then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    printf 'MOD_QUORLINK_SLAVEID=7\n' >"$tmp/settings"
    sandbox/ns-run --worker build-pkg/standins/loadbalance --settings "$tmp/settings" \
        --pid-file "$tmp/pid" -- "$static" >"$tmp/out" 2>&1 </dev/null &
    runner=$!
    for _ in $(seq 100); do
        grep -q slave "$tmp/out" 2>/dev/null && break
        sleep 0.1
    done
    kill -TERM "$(cat "$tmp/pid")"
    rc=0
    wait "$runner" || rc=$?
    if ((rc != 0)) || ! grep -q slave "$tmp/out"; then
        echo "packaging: the static daemon did not run its worker and stop (exit $rc):" >&2
        cat "$tmp/out" >&2
        exit 1
    fi
    echo "  the static daemon ran the worker and stopped with status 0"
fi
echo "--- packaging: passed"
