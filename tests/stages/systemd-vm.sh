#!/usr/bin/env bash
# systemd-VM stage: the .deb's whole life on a booted Debian bookworm with
# systemd as PID 1. The image is made by mmdebstrap from Debian's archive
# (--variant=essential with systemd, udev, dbus, procps, kmod, iproute2 and Debian's own
# kernel, linux-image-amd64; modules trimmed to virtio, ext4, 9p and dummy; see
# tests/systemd-vm/customize.sh) and cached. Each run copies it to a fresh
# disk and boots it three times under qemu-system-x86_64 (TCG: Debian's
# kernel hangs under KVM on these machines; -nic none, serial console, a
# fresh qemu per boot with -no-reboot, a time limit per boot). The guest runs
# tests/systemd-vm/scenario.sh from a 9p share that holds the package, a
# newer version of it, the stand-in worker and status tool:
#
#   boot 1  dpkg -i enables and starts nothing and makes /opt/quorLink/etc;
#           enable --now; the daemon's log lines (through /dev/log, in the
#           journal); SIGKILL of the daemon: the worker gets SIGTERM, runs
#           its cleanup, and only then the restart starts exactly one worker;
#           systemctl stop: exit 0, the daemon ends its worker, nothing left
#           in the cgroup; a worker that ignores SIGTERM: killed at the stop
#           timeout; restart; an upgrade in place
#   boot 2  started at boot; the shutdown before stopped it in order; the
#           hardening drop-in (packaging/systemd/hardening.conf): the
#           exposure systemd-analyze security finds before and after, a
#           worker script that still manages links, routes and the rest, and
#           a daemon started by hand outside the unit, which starts no second
#           worker; dpkg -r
#   boot 3  the boot is quiet with the package removed; dpkg -P leaves no
#           unit, link, deb-systemd-helper state or process
#
# The stage fails on a FAIL line, a check line that is missing, or a boot
# that does not end within its time limit, and ends with the figures.
#
#   SYSTEMD_VM_BREAK=killmode   the package's unit as it was with KillMode=mixed
#   SYSTEMD_VM_BREAK=prerm      the package's prerm without its stop
#                               (both to see that the stage catches them)
#   SYSTEMD_VM_CACHE=DIR        the image cache (default
#                               ${XDG_CACHE_HOME:-~/.cache}/quorLinkd/systemd-vm)
#
# Build tree: build-systemd-vm/. Needs root (mmdebstrap's root mode, the
# image's owners). Outside CI the stage skips when a tool is missing
# (.ci/packages-systemd-vm.txt); nothing is installed on the machine for the
# guest.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
tree=build-systemd-vm
boot_time_limit=${SYSTEMD_VM_TIME_LIMIT:-420}
breakage=${SYSTEMD_VM_BREAK:-}
packages=systemd,systemd-sysv,udev,dbus,procps,kmod,init-system-helpers,iproute2,linux-image-amd64

skip() {
    echo "systemd-vm: skipped: $1"
    exit 77  # test.sh reports this as skipped
}
[[ $(uname -m) == x86_64 ]] || skip "the guest is an x86-64 Debian booted under qemu-system-x86_64"
missing=()
for tool in mmdebstrap qemu-system-x86_64 mke2fs cmake cpack dpkg-deb timeout chroot; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "systemd-vm: not installed: ${missing[*]}" >&2
        exit 1
    fi
    skip "not installed: ${missing[*]} (see .ci/packages-systemd-vm.txt)"
fi
if ((EUID != 0)); then
    [[ ${CI:-} == true ]] && { echo "systemd-vm: needs root" >&2; exit 1; }
    skip "needs root (mmdebstrap's root mode, the image's file owners)"
fi
case $breakage in ''|killmode|prerm) ;; *) echo "systemd-vm: SYSTEMD_VM_BREAK is killmode or prerm" >&2; exit 2 ;; esac

cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${SYSTEMD_VM_CACHE:-${cache_home:-$source_dir/build-systemd-vm-cache}/quorLinkd/systemd-vm}
mkdir -p "$cache" "$tree"

# --- The image, cached ----------------------------------------------------------
# Named by what makes it, so that a change of the recipe makes a new one.
recipe=$( (echo "bookworm essential $packages"; cat tests/systemd-vm/customize.sh) | sha256sum | cut -c1-16)
image=$cache/image-$recipe
image_seconds=cached
if [[ ! -e $image/ready ]]; then
    started=$SECONDS
    rm -rf "$cache"/image-*
    mkdir -p "$image"
    root=$image/root
    echo "--- systemd-vm: making the image with mmdebstrap (bookworm, $packages)"
    mmdebstrap --quiet --variant=essential --include="$packages" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
        --customize-hook="sh '$source_dir/tests/systemd-vm/customize.sh' \"\$1\"" \
        bookworm "$root" > "$image/mmdebstrap.log" 2>&1 ||
        { tail -n 20 "$image/mmdebstrap.log" >&2; echo "systemd-vm: mmdebstrap failed" >&2; exit 1; }
    # The kernel and its initramfs are booted by qemu itself.
    cp "$root"/boot/vmlinuz-* "$image/vmlinuz"
    cp "$root"/boot/initrd.img-* "$image/initrd.img"
    rm -f "$root"/boot/vmlinuz-* "$root"/boot/initrd.img-* "$root"/boot/System.map-*
    (cd "$root"/usr/lib/modules && ls) > "$image/kernel"
    # Room for the scenario's packages and journal.
    size_mib=$(($(du -sm "$root" | cut -f1) + 256))
    mke2fs -q -t ext4 -L root -d "$root" "$image/disk.ext4" "${size_mib}M" >/dev/null
    rm -rf "$root"
    touch "$image/ready"
    image_seconds=$((SECONDS - started))
fi

# --- The packages and the stand-ins -------------------------------------------
started=$SECONDS
echo "--- systemd-vm: build ($tree)"
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUORLINK_TESTS=OFF -DQUORLINK_WERROR=ON >/dev/null
cmake --build "$tree" -j "$(nproc)" --target quorLinkd quorLinkd-check loadbalance-standin status-standin >/dev/null
rm -f "$tree"/quorlinkd_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
deb=$(echo "$tree"/quorlinkd_*.deb)
share=$tree/share
rm -rf "$share"
mkdir -p "$share/out"
# The package as built, and a newer version of the same for the upgrade;
# SYSTEMD_VM_BREAK breaks both alike.
repack() {  # version output
    local unpacked=$tree/repack
    rm -rf "$unpacked"
    dpkg-deb -R "$deb" "$unpacked"
    sed -i "s/^Version: .*/Version: $1/" "$unpacked/DEBIAN/control"
    case $breakage in
        killmode)
            sed -i -e 's/^KillMode=.*/KillMode=mixed/' -e '/^ExecStop=/d' -e '/^TimeoutStopFailureMode=/d' \
                "$unpacked/usr/lib/systemd/system/quorLinkd.service" ;;
        prerm)
            sed -i -e 's/^\([[:space:]]*\)deb-systemd-invoke stop .*/\1:/' \
                -e 's/^\([[:space:]]*\)invoke-rc.d .* stop .*/\1:/' "$unpacked/DEBIAN/prerm" ;;
    esac
    dpkg-deb --root-owner-group -b "$unpacked" "$2" >/dev/null
    rm -rf "$unpacked"
}
version=$(dpkg-deb -f "$deb" Version)
repack "$version" "$share/quorlinkd.deb"
repack "$version+1" "$share/quorlinkd-upgrade.deb"
echo "$version+1" > "$share/upgrade-version"
install -m 755 "$tree/standins/loadbalance" "$share/loadbalance"
install -m 755 "$tree/standins/status" "$share/status"
install -m 755 tests/systemd-vm/scenario.sh "$share/run"
install -m 644 packaging/systemd/hardening.conf "$share/hardening.conf"
build_seconds=$((SECONDS - started))
[[ -n $breakage ]] && echo "--- systemd-vm: the package is broken on purpose: SYSTEMD_VM_BREAK=$breakage"

# --- The boots -------------------------------------------------------------------
disk=$tree/disk.ext4
cp --sparse=always "$image/disk.ext4" "$disk"
boot() {  # number
    local n=$1 rc=0 started=$SECONDS
    timeout --kill-after=10 "$boot_time_limit" qemu-system-x86_64 -accel tcg -m 512 -smp 2 \
        -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
        -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 systemd.show_status=false" \
        -drive "file=$disk,format=raw,if=virtio,cache=unsafe" \
        -virtfs "local,path=$share,mount_tag=host,security_model=none,id=host" \
        -nic none -no-reboot -display none -monitor none -serial "file:$tree/console-$n.log" \
        > "$tree/qemu-$n.log" 2>&1 || rc=$?
    echo "$((SECONDS - started))" > "$tree/boot-$n.seconds"
    [[ $rc == 124 || $rc == 137 ]] && echo "timeout" >> "$tree/qemu-$n.log"
    return 0
}

expected() {  # boot
    case $1 in
        1) echo install.dpkg install.disabled install.stopped install.etc enable.now enable.enabled enable.worker \
                start.log start.syslog start.argv kill.restarted kill.oneworker kill.signal kill.cleanup kill.order \
                stop.status stop.empty stop.noprocess stop.result stop.log stop.sender stop.cleanup \
                stuck.killed stuck.empty stuck.signals restart.status restart.new restart.one restart.cleanup \
                upgrade.dpkg upgrade.version upgrade.running upgrade.restart upgrade.worker ;;
        2) echo boot.started boot.worker shutdown.log shutdown.cleanup shutdown.sender hardened.worker \
                hardened.score hardened.namespace hardened.net hardened.sysctl hardened.opt hardened.log \
                hardened.run hardened.journal hardened.outside hardened.outside_waits hardened.outside_stop hardened.still \
                hardened.stop hardened.cleanup remove.dpkg remove.stopped remove.cleanup remove.script ;;
        3) echo quiet.nounit quiet.journal quiet.failed quiet.script purge.dpkg purge.unit purge.links purge.state \
                purge.process ;;
    esac
}

figure() {  # boot name
    sed -n "s/^figure $2 //p" "$share/out/boot-$1" 2>/dev/null | head -n 1
}

bad=0
boots_started=$SECONDS
for n in 1 2 3; do
    echo "--- systemd-vm: boot $n"
    boot "$n"
    results=$share/out/boot-$n
    [[ -e $results ]] || : > "$results"
    grep -E '^(ok|FAIL) ' "$results" | sed 's/^/  /'
    for id in $(expected "$n"); do
        grep -qE "^(ok|FAIL) $id: " "$results" || { echo "  FAIL missing line: $id"; bad=1; }
    done
    grep -q '^FAIL ' "$results" && bad=1
    if ! grep -qx "end $n" "$results"; then
        bad=1
        if grep -q '^timeout' "$tree/qemu-$n.log"; then
            echo "  FAIL boot $n did not end within $boot_time_limit s"
        else
            echo "  FAIL boot $n did not finish its scenario; the console's end:"
        fi
        tr -d '\r' < "$tree/console-$n.log" | tail -n 15 | sed 's/^/    /'
        sed 's/^/    qemu: /' "$tree/qemu-$n.log" | tail -n 5
        break
    fi
done
boots_seconds=$((SECONDS - boots_started))

echo "--- systemd-vm: figures (boot: kernel start to the scenario; scenario: its own time)"
printf '  %-6s %8s %12s %10s\n' boot boot_ms scenario_ms wall_s
for n in 1 2 3; do
    printf '  %-6s %8s %12s %10s\n' "$n" "$(figure "$n" boot_ms)" "$(figure "$n" scenario_ms)" \
        "$(cat "$tree/boot-$n.seconds" 2>/dev/null)"
done
for name in sigkill_restart_ms stop_ms stuck_stop_ms; do
    echo "  $name: $(figure 1 "$name")"
done
echo "  systemd-analyze security, exposure: $(figure 2 security_before) as packaged," \
     "$(figure 2 security_after) with packaging/systemd/hardening.conf"
echo "  image: $(cat "$image/kernel"), disk $(($(du -k "$image/disk.ext4" | cut -f1) / 1024)) MiB used" \
     "($(($(stat -c %s "$image/disk.ext4") / 1048576)) MiB), kernel+initramfs" \
     "$((($(stat -c %s "$image/vmlinuz") + $(stat -c %s "$image/initrd.img")) / 1048576)) MiB;" \
     "$([[ $image_seconds == cached ]] && echo "from the cache" || echo "made in $image_seconds s")"
echo "  build and packages $build_seconds s, boots $boots_seconds s, stage $SECONDS s"

if ((bad)); then
    echo "systemd-vm: failed; consoles in $tree/console-N.log" >&2
    exit 1
fi
echo "--- systemd-vm: passed"
