#!/usr/bin/env bash
# Router-VM stage: the router builds on whole emulated boards. For each router
# CPU it boots Debian's own kernel for that CPU under qemu-system, with an
# initramfs of BusyBox (init as PID 1, syslogd, sh), real PPP links (Debian's
# pppd for that CPU, two of them, each joined over a pty to a peer pppd in a
# network namespace of its own), the CPU's musl build of the daemon, the
# stand-in worker, a stand-in status tool that answers from the pppd links
# (standins/status_pppd.cpp) and the project's SysV init script, and runs the
# router scenario tests/router-vm/scenario.sh in the guest: the startup wait,
# both links up, both down, back in the other order (the names swap), the
# script's stop, init's ::respawn: line and a SIGKILL of the daemon, and a
# SIGKILL of a daemon whose worker is slow to end (its successor must end
# that worker before it starts one: at most one worker at every sample).
#
# Each CPU boots three boards: plain; throttled (the daemon's cgroup at
# cpu.max "5000 100000", 5 % of a CPU, and memory.max 4 MiB); and without
# pidfds (a seccomp filter makes pidfd_open fail with ENOSYS, as on a kernel
# older than 5.3). mipsel boots a fourth, nofpu: the same board with a 24Kc,
# a core without an FPU, whose kernel emulates each floating point
# instruction; its scenario then counts what the kernel emulated for the
# daemon (tests/router-vm/fpu_count.c) and fails unless that is nothing.
# The guest prints one line per check; the stage fails on a
# FAIL line, a check line that is missing, or a board that does not finish in
# its time limit. It ends with a table of figures per board.
#
#   tests/stages/router-vm.sh                 every CPU, every board
#   tests/stages/router-vm.sh mipsel armhf    only these CPUs
#   ROUTER_VM_BOARDS="plain nopidfd" ...      only these boards (nofpu: MIPS only)
#   ROUTER_VM_JOBS=N                          N boards at a time (default: 3
#                                             with 6 CPUs or more, else 1)
#
# Downloads (Debian's packages only, about 200 MB: kernel, busybox-static,
# ppp and its libraries, musl-dev, for each CPU) go through a private apt
# state into a cache that survives between runs: $ROUTER_VM_CACHE, or
# ${XDG_CACHE_HOME:-~/.cache}/quorLinkd/router-vm. The machine's dpkg
# architectures are not changed and nothing is installed for the guests.
# Build trees: build-router-vm-<cpu>/ (the musl toolchain files, as
# tests/stages/musl.sh uses them). Outside CI the stage skips when
# qemu-system or a cross compiler is missing (.ci/packages-router-vm.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

declare -A deb_arch=([aarch64]=arm64 [armhf]=armhf [mipsel]=mipsel)
declare -A gnu_triple=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [mipsel]=mipsel-linux-gnu)
declare -A kernel_flavour=([aarch64]=arm64 [armhf]=armmp [mipsel]=4kc-malta)
declare -A qemu_command=([aarch64]="qemu-system-aarch64 -M virt -cpu cortex-a53"
                         [armhf]="qemu-system-arm -M virt,highmem=off -cpu cortex-a15"
                         [mipsel]="qemu-system-mipsel -M malta -vga none")
# The board without an FPU, for the CPUs that have one: QEMU's malta default
# is a 24Kf (with an FPU); a 24Kc has none, as most MIPS routers.
declare -A nofpu_cpu=([mipsel]=24Kc)
# musl built from Debian's source package by the toolchain file itself (see
# cmake/toolchains/musl-mips-fpu.cmake) rather than from musl-dev.
declare -A musl_from_source=([mipsel]=1)
declare -A console=([aarch64]=ttyAMA0 [armhf]=ttyAMA0 [mipsel]=ttyS0)
# What each pppd needs besides itself (the libraries of bookworm's ppp); the
# stage checks that every library the binaries name is there.
ppp_packages=(ppp libc6 libssl3 libcrypt1 libpam0g libaudit1 libcap-ng0 libsystemd0 libpcap0.8 libdbus-1-3
              liblzma5 libzstd1 liblz4-1 libcap2 libgcrypt20 libgpg-error0 libatomic1)
guest_memory_mib=128
guest_time_limit=${ROUTER_VM_TIME_LIMIT:-600}

cpus=("$@")
((${#cpus[@]})) || cpus=(mipsel armhf aarch64)
read -r -a boards <<< "${ROUTER_VM_BOARDS:-plain throttled nopidfd nofpu}"

skip() {
    echo "router-vm: skipped: $1"
    exit 77  # test.sh reports this as skipped
}
[[ $(uname -m) == x86_64 ]] || skip "the toolchain files expect an x86-64 build machine"
missing=()
for cpu in "${cpus[@]}"; do
    [[ -n ${deb_arch[$cpu]:-} ]] || { echo "router-vm: unknown CPU $cpu (mipsel, armhf, aarch64)" >&2; exit 2; }
    for tool in "${gnu_triple[$cpu]}-g++" "${qemu_command[$cpu]%% *}"; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
done
for tool in apt-get dpkg-deb cpio gzip modinfo readelf cmake timeout; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    if [[ ${CI:-} == true ]]; then
        echo "router-vm: not installed: ${missing[*]}" >&2
        exit 1
    fi
    skip "not installed: ${missing[*]} (see .ci/packages-router-vm.txt)"
fi

cache_home=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
cache=${ROUTER_VM_CACHE:-${cache_home:-$source_dir/build-router-vm-cache}/quorLinkd/router-vm}
mkdir -p "$cache"
jobs=${ROUTER_VM_JOBS:-}
if [[ -z $jobs ]]; then
    if (($(nproc) >= 6)); then jobs=3; else jobs=1; fi
fi

# --- Debian's packages for the guests, cached --------------------------------
# A private apt state: its own lists, for the guests' architectures, and an
# empty dpkg status, so that nothing of the build machine's apt changes.
apt_state=$cache/apt
apt_options=(-o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache"
             -o "Dir::State::status=$apt_state/status" -o "Debug::NoLocking=1"
             -o "APT::Architectures=$(IFS=,; echo "${deb_arch[*]}")")
# apt's download sandbox user cannot write into a cache that root owns.
[[ $EUID == 0 ]] && apt_options+=(-o "APT::Sandbox::User=root")
apt_updated=
private_apt_update() {
    [[ -z $apt_updated ]] || return 0
    mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
    : > "$apt_state/status"
    echo "--- router-vm: apt-get update (private state in $apt_state)"
    apt-get "${apt_options[@]}" -qq update
    apt_updated=1
}

# Fills $cache/<arch>/ once: kernel/ (the kernel image and the PPP modules,
# in load order), root/ (busybox-static, pppd and its libraries), musl/
# (musl-dev, for the toolchain file). "ready" marks a complete one.
fetch() {  # cpu
    local cpu=$1 arch=${deb_arch[$1]}
    local dir=$cache/$arch
    [[ -e $dir/ready ]] && return 0
    rm -rf "$dir"
    mkdir -p "$dir/debs" "$dir/kernel" "$dir/root" "$dir/musl"
    private_apt_update
    local kernel
    kernel=$(apt-cache "${apt_options[@]}" depends "linux-image-${kernel_flavour[$cpu]}:$arch" |
             sed -n 's/^ *Depends: \(linux-image-6[^:]*\).*/\1/p' | head -n 1)
    [[ -n $kernel ]] || { echo "router-vm $cpu: no kernel package for linux-image-${kernel_flavour[$cpu]}" >&2; return 1; }
    echo "--- router-vm $cpu: downloading $kernel, busybox-static, ppp and its libraries${musl_from_source[$cpu]:-, musl-dev}"
    local names=("$kernel:$arch" "busybox-static:$arch")
    [[ -n ${musl_from_source[$cpu]:-} ]] || names+=("musl-dev:$arch")
    for p in "${ppp_packages[@]}"; do names+=("$p:$arch"); done
    (cd "$dir/debs" && apt-get "${apt_options[@]}" -qq download "${names[@]}")

    for deb in "$dir"/debs/*.deb; do
        case $(basename "$deb") in
            linux-image-*) ;;
            musl-dev_*) dpkg -x "$deb" "$dir/musl" ;;
            *) dpkg -x "$deb" "$dir/root" ;;
        esac
    done
    # The kernel: its image and the modules PPP over a pty needs, found by
    # their declared dependencies from ppp_async down.
    local deb
    deb=$(echo "$dir"/debs/linux-image-*.deb)
    local members
    members=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -E '^\./boot/vmlinu|\.ko$')
    local wanted
    mapfile -t wanted < <(grep -E '^\./boot/vmlinu|/kernel/(drivers/net/(ppp|slip)|lib)/' <<< "$members")
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir/kernel" "${wanted[@]}"
    local order=() want=(ppp_async)
    while ((${#want[@]})); do
        local module=${want[0]}
        want=("${want[@]:1}")
        [[ " ${order[*]} " == *" $module "* ]] && continue
        local file
        file=$(find "$dir/kernel" -name "$module.ko" -o -name "${module//_/-}.ko" | head -n 1)
        [[ -n $file ]] || { echo "router-vm $cpu: module $module is not in $kernel" >&2; return 1; }
        cp "$file" "$dir/kernel/$module.ko"
        order=("$module" "${order[@]}")
        local depends
        depends=$(modinfo -F depends "$file" | tr ',' ' ')
        for d in $depends; do want+=("$d"); done
    done
    # Dependencies first: each module was put before the ones that need it.
    printf '%s\n' "${order[@]}" > "$dir/kernel/order"
    cp "$dir"/kernel/boot/vmlinu* "$dir/kernel/image"
    rm -rf "$dir/kernel/boot" "$dir/kernel/lib" "$dir/debs"
    echo "$kernel" > "$dir/kernel/package"
    touch "$dir/ready"
}

# --- The guest's programs -------------------------------------------------------
build() {  # cpu
    local cpu=$1 arch=${deb_arch[$1]}
    local tree=build-router-vm-$cpu
    echo "--- router-vm $cpu: musl build ($tree)"
    local musl_root=(-DQUORLINK_MUSL_ROOT="$cache/$arch/musl")
    [[ -z ${musl_from_source[$cpu]:-} ]] || musl_root=(-DQUORLINK_MUSL_ROOT="$source_dir/$tree/musl-root")
    cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/musl-$cpu.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DQUORLINK_WERROR=ON "${musl_root[@]}" >/dev/null
    cmake --build "$tree" -j "$(nproc)" --target quorLinkd quorLinkd-check loadbalance-standin status-pppd-standin >/dev/null
    # The seccomp wrapper, static against the cross compiler's glibc: it only
    # installs the filter and execs the daemon.
    "${gnu_triple[$cpu]}-gcc" -static -Os -Wall -Wextra -Werror -o "$tree/no-pidfd" \
        tests/router-vm/no_pidfd_seccomp.c
    # The sampler of the slow worker's handover, likewise.
    "${gnu_triple[$cpu]}-gcc" -static -Os -Wall -Wextra -Werror -o "$tree/worker-sampler" \
        tests/router-vm/worker_sampler.c
    # The counter of emulated floating point instructions, likewise.
    "${gnu_triple[$cpu]}-gcc" -static -Os -Wall -Wextra -Werror -o "$tree/fpu-count" \
        tests/router-vm/fpu_count.c
}

# The initramfs: what the board's flash would hold.
image() {  # cpu
    local cpu=$1 arch=${deb_arch[$1]}
    local tree=$source_dir/build-router-vm-$cpu
    local fetched=$cache/$arch
    local root=$tree/guest-root
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,etc/init.d,etc/ppp,usr/bin,usr/sbin,lib/modules,proc,sys,dev,run,tmp,var/run,var/log,scenario}
    cp "$fetched/root/bin/busybox" "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    ln -s ../bin/busybox "$root/sbin/init"
    ln -s bin/busybox "$root/init"
    cp "$fetched/root/usr/sbin/pppd" "$root/usr/sbin/pppd"
    : > "$root/etc/ppp/options"
    # pppd's libraries and the dynamic loader, where Debian puts them.
    (cd "$fetched/root" && find lib usr/lib -name '*.so*' \( -type f -o -type l \) -not -path '*/gconv/*' \
        -not -path '*/security/*' -not -path '*/pppd/*' | cpio -pdm --quiet "$root")
    local missing
    missing=$(for binary in "$root/usr/sbin/pppd" $(find "$root/lib" "$root/usr/lib" -name '*.so*' -type f); do
                  readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
              done | sort -u | while read -r name; do
                  [[ -n $(find "$root/lib" "$root/usr/lib" -name "$name" | head -n 1) ]] || echo "$name"
              done)
    [[ -z $missing ]] || { echo "router-vm $cpu: pppd's libraries lack: $missing" >&2; return 1; }
    cp "$fetched/kernel"/*.ko "$fetched/kernel/order" "$root/lib/modules/"
    # The daemon and its init script, installed as on a router.
    DESTDIR=$root cmake --install "$tree" --component daemon >/dev/null
    DESTDIR=$root cmake --install "$tree" --component system-sysv >/dev/null
    mkdir -p "$root/opt/quorLink/etc"
    install -m 755 "$tree/standins/loadbalance" "$root/opt/quorLink/bin/loadbalance"
    install -m 755 "$tree/standins/status-pppd" "$root/usr/bin/status"
    install -m 755 "$tree/no-pidfd" "$root/opt/quorLink/no-pidfd"
    install -m 755 "$tree/worker-sampler" "$root/opt/quorLink/worker-sampler"
    install -m 755 "$tree/fpu-count" "$root/opt/quorLink/fpu-count"
    install -m 644 tests/router-vm/inittab "$root/etc/inittab"
    install -m 755 tests/router-vm/rcS "$root/etc/init.d/rcS"
    install -m 755 tests/router-vm/scenario.sh "$root/scenario/run"
    (cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -6) > "$tree/initramfs.gz"
}

# --- The boards ---------------------------------------------------------------
boot() {  # cpu board
    local cpu=$1 board=$2 arch=${deb_arch[$1]}
    local tree=build-router-vm-$cpu
    local console_log=$tree/$board.console
    local started=$SECONDS rc=0 cpu_model=()
    [[ $board != nofpu ]] || cpu_model=(-cpu "${nofpu_cpu[$cpu]}")
    # shellcheck disable=SC2086
    timeout --kill-after=10 "$guest_time_limit" ${qemu_command[$cpu]} "${cpu_model[@]}" -m "$guest_memory_mib" \
        -kernel "$cache/$arch/kernel/image" -initrd "$tree/initramfs.gz" \
        -append "console=${console[$cpu]} quiet loglevel=1 panic=-1 board=$board LOADBALANCE_REPORT_FILE=/run/loadbalance.log" \
        -nic none -no-reboot -display none -monitor none -serial "file:$console_log" \
        > "$tree/$board.qemu" 2>&1 || rc=$?
    echo "$((SECONDS - started))" > "$tree/$board.seconds"
    [[ $rc == 124 || $rc == 137 ]] && echo "timeout" >> "$tree/$board.qemu"
    return 0
}

# The checks every board must report, in the order the scenario makes them.
expected_checks() {  # board
    local checks=(script.start script.pidfile script.cgroup wait.log wait.noworker links.first up.worker up.log up.report)
    if [[ $1 == nopidfd ]]; then checks+=(nopidfd.filter); else checks+=(pidfd.held); fi
    checks+=(down.links down.worker down.nolog links.swapped rename.worker rename.log rename.signal
             rename.samepid stop.script stop.signal stop.log stop.nothing respawn.start respawn.cgroup respawn.worker
             kill.worker kill.signal kill.respawn kill.oneworker kill.stillone respawn.stop respawn.signal
             slow.start slow.worker slow.pdeath slow.respawn slow.log slow.ended slow.signals slow.newworker
             slow.samples slow.order slow.stop
             bbscript.start bbscript.worker bbscript.pdeath bbscript.respawn bbscript.log bbscript.ended bbscript.signals
             bbscript.newworker bbscript.samples bbscript.order bbscript.stop end.nothing)
    [[ $1 != nofpu ]] || checks+=(fpu.counter fpu.start fpu.probe fpu.restart fpu.stop fpu.nothing)
    echo "${checks[@]}"
}

# Reads a board's console; prints its result lines; fails unless it passed.
verdict() {  # cpu board
    local cpu=$1 board=$2 tree=build-router-vm-$1
    local console_log=$tree/$board.console lines bad=0
    lines=$(tr -d '\r' < "$console_log" 2>/dev/null | grep -E '^(ok|FAIL|end|board) ' || true)
    while read -r line; do
        [[ -n $line ]] && echo "  $cpu/$board $line"
    done <<< "$(grep -E '^(FAIL|end|board) ' <<< "$lines")"
    if grep -q '^FAIL ' <<< "$lines"; then bad=1; fi
    for id in $(expected_checks "$board"); do
        grep -q "^ok $id: " <<< "$lines" || grep -q "^FAIL $id: " <<< "$lines" || {
            echo "  $cpu/$board FAIL missing line: $id"
            bad=1
        }
    done
    if ! grep -qx 'end ok' <<< "$lines"; then
        if grep -q '^timeout' "$tree/$board.qemu"; then
            echo "  $cpu/$board FAIL did not finish within $guest_time_limit s"
        elif ! grep -q '^board ' <<< "$lines"; then
            echo "  $cpu/$board FAIL the board did not come up; qemu said:"
            sed 's/^/    /' "$tree/$board.qemu" | tail -n 5
        fi
        bad=1
    fi
    echo "  $cpu/$board $(grep -c '^ok ' <<< "$lines") checks ok, $(cat "$tree/$board.seconds") s of wall time"
    if ((bad)); then
        echo "  $cpu/$board: console in $console_log" >&2
        return 1
    fi
}

figure() {  # cpu board name
    tr -d '\r' < "build-router-vm-$1/$2.console" 2>/dev/null | sed -n "s/^figure $3 //p" | head -n 1
}

for cpu in "${cpus[@]}"; do
    fetch "$cpu"
    build "$cpu"
    image "$cpu"
    echo "  $cpu: $(cat "$cache/${deb_arch[$cpu]}/kernel/package"), initramfs $(($(stat -c %s "build-router-vm-$cpu/initramfs.gz") / 1024)) KiB," \
         "quorLinkd $(stat -c %s "build-router-vm-$cpu/quorLinkd") bytes"
done

echo "--- router-vm: downloads and builds took $SECONDS s; booting ${#cpus[@]} CPUs x ${#boards[@]} boards, $jobs at a time"
boots_started=$SECONDS
runs=()
for board in "${boards[@]}"; do
    for cpu in "${cpus[@]}"; do
        [[ $board != nofpu || -n ${nofpu_cpu[$cpu]:-} ]] && runs+=("$cpu $board")
    done
done
# (A plain pool of pids: bash's "wait -n" was seen to return at once here,
# which would boot every board side by side.)
pool=()
for run in "${runs[@]}"; do
    while true; do
        live=()
        for pid in "${pool[@]}"; do kill -0 "$pid" 2>/dev/null && live+=("$pid"); done
        pool=("${live[@]}")
        ((${#pool[@]} < jobs)) && break
        sleep 1
    done
    # shellcheck disable=SC2086
    boot $run &
    pool+=("$!")
done
wait

echo "--- router-vm: the boards took $((SECONDS - boots_started)) s"
failed=()
for run in "${runs[@]}"; do
    # shellcheck disable=SC2086
    verdict $run || failed+=("${run/ //}")
done

# One row per board of the figures named as HEADING:KEY, under a row of the
# headings.
figure_table() {  # format, HEADING:KEY...
    local format=$1 pair run cpu board key
    shift
    local headings=(board) keys=()
    for pair in "$@"; do
        headings+=("${pair%%:*}")
        keys+=("${pair#*:}")
    done
    # shellcheck disable=SC2059
    printf "$format" "${headings[@]}"
    for run in "${runs[@]}"; do
        read -r cpu board <<< "$run"
        local row=("$cpu/$board")
        for key in "${keys[@]}"; do row+=("$(figure "$cpu" "$board" "$key")"); done
        # shellcheck disable=SC2059
        printf "$format" "${row[@]}"
    done
}

echo "--- router-vm: figures (boot: kernel start to the scenario; scenario: script start to stop;"
echo "    RSS: the daemon's, worker running; cgroup: the daemon's group, worker and status tools included;"
echo "    own CPU: the daemon's threads; throttled: the periods in which cpu.max held the group back)"
figure_table '  %-18s %8s %11s %8s %8s %11s %13s %9s %10s\n' boot_ms:boot_ms scenario_ms:scenario_ms \
    rss_kib:rss_kib threads:threads own_cpu_ms:own_cpu_ms cgroup_cpu_ms:cgroup_cpu_ms \
    peak_kib:cgroup_peak_kib throttled:throttled_periods

echo "--- router-vm: the slow worker's handover (its daemon SIGKILLed, init's respawn: samples every 10 ms;"
echo "    most: workers in one sample; gaps: from one sample to the next, mean and longest; sampler CPU: its own;"
echo "    SIGTERMs: the new daemon's that the leftover reported;"
echo "    handover: from the first sample without the leftover to the first with the new worker)"
figure_table '  %-18s %8s %5s %12s %15s %15s %9s %12s\n' samples:slow_samples most:slow_most \
    mean_gap_ms:slow_mean_gap_ms longest_gap_ms:slow_gap_ms sampler_cpu_ms:slow_sampler_cpu_ms \
    SIGTERMs:slow_signals handover_ms:slow_handover_ms

if [[ " ${runs[*]} " == *" nofpu "* ]]; then
    echo "--- router-vm: the FPU emulator on the boards without an FPU (instructions the kernel emulated"
    echo "    for the daemon, its threads and children: at start to the worker's start, over 10 s of"
    echo "    watching, for a worker's restart, from start to stop; for BusyBox awk with one float, to show the"
    echo "    counter counts; the kernel's own total for the whole board, before and after the daemon's part)"
    printf '  %-18s %9s %9s %12s %10s %9s %14s %13s\n' board start watch_10s restart total awk \
        board_before board_after
    for run in "${runs[@]}"; do
        read -r cpu board <<< "$run"
        [[ $board == nofpu ]] || continue
        printf '  %-18s %9s %9s %12s %10s %9s %14s %13s\n' "$cpu/$board" \
            "$(figure "$cpu" "$board" fpu_start)" "$(figure "$cpu" "$board" fpu_watch_10s)" \
            "$(figure "$cpu" "$board" fpu_restart)" "$(figure "$cpu" "$board" fpu_total)" \
            "$(figure "$cpu" "$board" fpu_awk)" "$(figure "$cpu" "$board" fpu_board_before)" \
            "$(figure "$cpu" "$board" fpu_board_after)"
    done
fi

if ((${#failed[@]})); then
    echo "router-vm: failed: ${failed[*]}" >&2
    exit 1
fi
echo "--- router-vm: passed"
