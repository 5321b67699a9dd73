#!/usr/bin/env bash
# Fresh-image stage: the README's first command, sandbox/try, as a newcomer
# runs it on a fresh Debian 12 (bookworm) machine that has none of the build
# tools. The root is made by mmdebstrap --variant=minbase from Debian's
# archive (no cmake, make, compiler or python3; no apt package lists) and
# cached as a tarball; each run unpacks it afresh, puts a clone of this
# repository's HEAD in /root/quorLinkd and, chrooted there in a mount and pid
# namespace of its own (the machine's /dev and network, a /proc of its own),
# runs as root, non-interactively, as a script would:
#
#   cd /root/quorLinkd && sandbox/try >log 2>&1 &
#
# try must install what it lacks with apt-get (saying so first), build, and
# run the daemon: the daemon's log lines and the stand-in worker's line must
# appear; then "kill -INT" of the background job must end it with status 0,
# leaving no process, no mount and no scratch folder in the root, and no
# untracked file in the clone. The stage prints the command's install line,
# the daemon's lines, its exit status and its times.
#
# The packages apt-get downloads in the root are kept between runs
# (/var/cache/apt/archives is bound to the cache), as apt keeps them on any
# machine: a later run downloads only what the archive has changed, but runs
# the same apt-get update and install.
#
#   FRESH_IMAGE_CACHE=DIR     the cache (default
#                             ${XDG_CACHE_HOME:-~/.cache}/quorLinkd/fresh-image)
#   FRESH_IMAGE_TIME_LIMIT=S  for the install and build until the worker runs
#                             (default 1200)
#
# Build tree: build-fresh-image/. Needs root and Debian's archive over the
# network. Outside CI the stage skips when a tool is missing
# (.ci/packages-fresh-image.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
tree=$source_dir/build-fresh-image
time_limit=${FRESH_IMAGE_TIME_LIMIT:-1200}
suite=bookworm
stage_started=$SECONDS

skip() {
    echo "fresh-image: skipped: $1"
    exit 77  # test.sh reports this as skipped
}
fail() {
    echo "fresh-image: FAIL: $*" >&2
    exit 1
}
missing=()
for tool in mmdebstrap unshare chroot git tar timeout; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    [[ ${CI:-} == true ]] && fail "not installed: ${missing[*]}"
    skip "not installed: ${missing[*]} (see .ci/packages-fresh-image.txt)"
fi
if ((EUID != 0)); then
    [[ ${CI:-} == true ]] && fail "needs root"
    skip "needs root (mmdebstrap's root mode, chroot, the root's file owners)"
fi

cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${FRESH_IMAGE_CACHE:-${cache_home:-$source_dir/build-fresh-image-cache}/quorLinkd/fresh-image}
mkdir -p "$cache/apt-archives/partial" "$tree"

# --- The minimal root, cached ------------------------------------------------------
# Named by what makes it, so that a change of the recipe makes a new one.
recipe="$suite minbase"
image=$cache/root-$(echo "$recipe" | sha256sum | cut -c1-16).tar
root_seconds=cached
if [[ ! -e $image ]]; then
    started=$SECONDS
    rm -f "$cache"/root-*.tar
    echo "--- fresh-image: making the root with mmdebstrap ($recipe)"
    mmdebstrap --quiet --variant=minbase --format=tar "$suite" "$image.part" >"$cache/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$cache/mmdebstrap.log" >&2; rm -f "$image.part"; fail "mmdebstrap failed"; }
    mv "$image.part" "$image"
    root_seconds=$((SECONDS - started))
fi

# --- A fresh copy of it, and the clone ---------------------------------------------
root=$tree/root
# The root's /dev is the machine's, bound in: never remove a root with
# anything still mounted in it (only a namespace that has gone could leave
# none).
mounted_in_root() { grep -qF " $root" /proc/self/mountinfo; }
mounted_in_root && fail "something is mounted under $root: not removing it"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$image"
for tool in cmake make c++ g++ python3; do
    if chroot "$root" /bin/sh -c "command -v $tool" >/dev/null; then
        fail "the fresh root has $tool already"
    fi
done
compgen -G "$root/var/lib/apt/lists/*_Packages*" >/dev/null && fail "the fresh root has package lists already"
# The machine's name servers, as on any machine on this network.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git -c safe.directory='*' clone -q --no-hardlinks "$source_dir" "$root/root/quorLinkd"
commit=$(git -C "$root/root/quorLinkd" rev-parse --short HEAD)

# What runs in the root: the README's first command, started as a script
# starts a job, then a SIGINT once the daemon and its worker are up.
cat >"$root/root/newcomer" <<'EOF'
#!/bin/bash
# pid 1 of the root's pid namespace: every process left when try has ended
# is one it left.
set -u
limit=$1
mountinfo() { sed 's/^[0-9]* [0-9]* //' /proc/self/mountinfo | sort; }
mounts_before=$(mountinfo)
cd /root/quorLinkd
started=$SECONDS
sandbox/try >/root/try.log 2>&1 &
try=$!
up() {
    grep -q '^[0-9:.]* Found ppp1$' /root/try.log &&
        grep -qE '^[0-9:.]* loadbalance\[[0-9]+\]: argv .*"\+ppp0" "\+ppp1"' /root/try.log
}
until up; do
    kill -0 "$try" 2>/dev/null || { echo "FAIL try ended before the worker ran"; break; }
    ((SECONDS - started < limit)) || { echo "FAIL the worker did not run within $limit s"; break; }
    sleep 1
done
echo "figure up $((SECONDS - started))"
sleep 2  # the worker running a while, as a newcomer looks at it
stopped=$SECONDS
kill -INT "$try"
for _ in {1..600}; do
    kill -0 "$try" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$try" 2>/dev/null; then
    echo "FAIL try still runs 60 s after its SIGINT"
    kill -KILL "$try"
fi
status=0
wait "$try" || status=$?
echo "figure stop $((SECONDS - stopped))"
echo "status $status"
left=
for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [[ $pid == 1 ]] && continue
    comm=
    read -r comm <"$entry/comm" 2>/dev/null || continue
    left+=" $pid($comm)"
done
echo "left processes:${left:- none}"
if [[ $(mountinfo) == "$mounts_before" ]]; then
    echo "left mounts: none"
else
    echo "left mounts:"
    diff <(echo "$mounts_before") <(mountinfo) | sed 's/^/  /'
fi
scratch=$(compgen -G '/tmp/quorlink-try.*' || :)
echo "left scratch: ${scratch:-none}"
EOF
chmod 755 "$root/root/newcomer"

# --- The run ----------------------------------------------------------------------
echo "--- fresh-image: sandbox/try in a fresh $suite minbase root (clone of $commit), as root, in the background"
started=$SECONDS
rc=0
# shellcheck disable=SC2016  # the inner shell expands them
timeout --kill-after=10 $((time_limit + 180)) \
    unshare --mount --pid --fork --propagation private -- /bin/bash -c '
        set -e
        root=$1 archives=$2 limit=$3
        # A root file system is a mount of its own, as on any machine (a
        # private propagation, as ns-run asks for, needs one).
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount -t sysfs sysfs "$root/sys"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /root/newcomer "$limit"
    ' fresh-image "$root" "$cache/apt-archives" "$time_limit" >"$tree/newcomer.out" 2>&1 || rc=$?
run_seconds=$((SECONDS - started))
log=$root/root/try.log
[[ -e $log ]] && cp "$log" "$tree/try.log"

# --- What it showed ---------------------------------------------------------------
bad=0
check() {  # text, command...: ok when the command succeeds
    local text=$1
    shift
    if "$@"; then echo "  ok $text"; else echo "  FAIL $text"; bad=1; fi
}
has() { grep -qE "$1" "$tree/try.log" 2>/dev/null; }
said() { grep -qx "$1" "$tree/newcomer.out"; }
lacks() { ! grep -qE "$1" "$2"; }

echo "  try's output (apt's and the build's own lines counted, not shown):"
if [[ -e $tree/try.log ]]; then
    grep -E '^(==|try:|[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )' "$tree/try.log" | sed 's/^/    /' || :
    echo "    ($(grep -cE '^   \[ *[0-9]+%\]' "$tree/try.log" || :) build progress lines," \
        "$(grep -cvE '^(==|try:|   |[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )' "$tree/try.log" || :) lines of apt's)"
fi
grep -v '^figure ' "$tree/newcomer.out" | sed 's/^/  /' || :

check "the root's run ended by itself (exit $rc)" test "$rc" = 0
check "the worker ran and try ended on its SIGINT" lacks '^FAIL ' "$tree/newcomer.out"
check "try said it installs cmake and the rest" has '^== installing what the build needs: apt-get install .*cmake'
check "try ran apt-get update first" has '^== apt has no package lists yet: apt-get update'
check "the first build showed its progress" has '^   \[ *[0-9]+%\] Building CXX'
for line in "starting quorLink" "Starting loadbalance" "Waiting for interfaces" "Found ppp0" "Found ppp1" \
    "sending SIGTERM to loadbalance\([0-9]+\) due to signal 2" "loadbalance terminated"; do
    check "the daemon's line: $line" has "^[0-9:.]* $line\$"
done
check "the stand-in worker's line" has '^[0-9:.]* loadbalance\[[0-9]+\]: argv "/opt/quorLink/bin/loadbalance" "-r"'
check "exit status 0 after the SIGINT" said 'status 0'
check "try says the daemon exited with status 0" has '^== quorLinkd exited with status 0$'
check "no process left" said 'left processes: none'
check "no mount left in the root's namespace" said 'left mounts: none'
check "no scratch folder left" said 'left scratch: none'
check "nothing of the root mounted on the machine" lacks " ${root}[ /]" /proc/self/mountinfo
untracked=$(git -c safe.directory='*' -C "$root/root/quorLinkd" status --porcelain)
check "the clone has no untracked or changed file${untracked:+: $untracked}" test -z "$untracked"

figure() { sed -n "s/^figure $1 //p" "$tree/newcomer.out" | head -n 1; }
[[ $root_seconds == cached ]] || root_seconds="made in $root_seconds s"
echo "--- fresh-image: times: root $root_seconds," \
    "try to the worker's line $(figure up) s (apt-get update, install, build, start)," \
    "SIGINT to its end $(figure stop) s, the root's run $run_seconds s, the stage $((SECONDS - stage_started)) s"
mounted_in_root || rm -rf "$root"
((bad == 0)) || fail "see above"
echo "fresh-image: passed"
