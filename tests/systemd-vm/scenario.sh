#!/bin/bash
# The .deb's whole life on a booted Debian with systemd as PID 1, in three
# boots of one disk. Run at each boot by the image's quorlink-vm.service from
# the host's share (/mnt/host), which holds the packages, the stand-ins and
# this script; the boot number is kept on the disk. Each check prints one
# line, "ok ID: what" or "FAIL ID: what (what was seen)", to the console and
# to /mnt/host/out/boot-N; "end N" closes a boot's lines. Each boot ends in a
# poweroff, which ends qemu.
#
#   boot 1: dpkg -i, the settings and the stand-ins, enable --now, the log,
#           SIGKILL of the daemon, stop, a worker that ignores SIGTERM,
#           restart, upgrade in place; left enabled and running
#   boot 2: started at boot, stopped in order at the shutdown before;
#           the hardening drop-in: its exposure score, a worker script that
#           manages links, a daemon started outside the unit; dpkg -r
#   boot 3: a quiet boot with the package removed; dpkg -P
set -u
export LC_ALL=C
host=/mnt/host
state=/var/lib/quorlink-vm
mkdir -p "$state" "$host/out"
boot=$(($(cat "$state/boots" 2>/dev/null || echo 0) + 1))
echo "$boot" > "$state/boots"
results=$host/out/boot-$boot
: > "$results"

say() { echo "$*" | tee -a "$results" > /dev/console; }
ok() { say "ok $1: $2"; }
fail() { say "FAIL $1: $2${3:+ ($3)}"; }
# check ID WHAT COMMAND...: ok when the command succeeds.
in_order_of() {  # pid line...: the lines the daemon with that pid logged
    local pid=$1
    shift
    in_order "$(log_of "$pid")" "$@"
}
check() {
    local id=$1 what=$2
    shift 2
    local out
    if out=$("$@" 2>&1); then ok "$id" "$what"; else fail "$id" "$what" "$(echo "$out" | tail -n 3 | tr '\n' ' ')"; fi
}
figure() { say "figure $1 $2"; }
# wait_for SECONDS COMMAND...: until the command succeeds; false at the limit.
wait_for() {
    local limit=$(($(date +%s) + $1))
    shift
    until "$@" > /dev/null 2>&1; do
        (($(date +%s) >= limit)) && return 1
        sleep 0.2
    done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

worker=/opt/quorLink/bin/loadbalance
report=$state/worker.report
ready=/run/quorlink-vm-ready
dropin=/etc/systemd/system/quorLinkd.service.d
# Made at every boot, before the daemon starts.
echo "d $ready 0755 root root -" > /etc/tmpfiles.d/quorlink-vm.conf
mkdir -p "$ready"

main_pid() { systemctl show -p MainPID --value quorLinkd; }
workers() { pgrep -x loadbalance | sort -n | tr '\n' ' ' | sed 's/ $//'; }
one_worker_of() {  # pid: exactly one worker runs, a child of pid, ready
    local w
    w=$(workers)
    [[ -n $w && $w != *" "* ]] || return 1
    [[ $(ps -o ppid= -p "$w" | tr -d ' ') == "$1" && -e $ready/$w ]]
}
cgroup_procs() {
    local group
    group=$(systemctl show -p ControlGroup --value quorLinkd)
    [[ -n $group && -e /sys/fs/cgroup$group/cgroup.procs ]] && cat "/sys/fs/cgroup$group/cgroup.procs"
    return 0
}
cgroup_empty() { [[ -z $(cgroup_procs) ]]; }
# The lines a daemon wrote to /dev/log, as the journal has them.
log_of() { journalctl -q -o cat -t quorLinkd "_PID=$1"; }
# in_order TEXT LINE...: the lines are whole lines of TEXT, in this order.
in_order() {
    local text=$1 line k=0
    shift
    local wanted=("$@")
    while IFS= read -r line; do
        ((k < ${#wanted[@]})) && [[ $line == "${wanted[$k]}" ]] && k=$((k + 1))
    done <<< "$text"
    ((k == ${#wanted[@]})) && return 0
    echo "seen: $(echo "$text" | tr '\n' '|')"
    return 1
}
# The worker's report: its line number of the first line that begins so.
report_line() { grep -n -m 1 -F "$1" "$report" | cut -d: -f1; }
ended_by_itself() { grep -qxF "loadbalance[$1]: exit 0" "$report"; }
# The first SIGTERM the worker reported came from pid $2.
first_sigterm_from() {
    grep -F "loadbalance[$1]: signal 15 from " "$report" | head -n 1 |
        grep -qE "^loadbalance\[$1\]: signal 15 from $2( ignored)?\$"
}
before_in_report() {  # text1 text2: the first line with text1 comes before the first with text2
    local a b
    a=$(report_line "$1") b=$(report_line "$2")
    [[ -n $a && -n $b ]] && ((a < b))
}
unit_gone() {
    [[ ! -e /usr/lib/systemd/system/quorLinkd.service && ! -e /etc/init.d/quorLinkd &&
       $(systemctl show -p LoadState --value quorLinkd) == not-found ]]
}
none_running() { ! pgrep -x quorLinkd && ! pgrep -x loadbalance; }

start_figures() {
    figure boot_ms "$(($(cut -d' ' -f1 /proc/uptime | tr -d .) * 10))"
    scenario_started=$(now_ms)
}

# --- boot 1 -----------------------------------------------------------------
if ((boot == 1)); then
    start_figures
    check install.dpkg "dpkg -i installs the package" dpkg -i "$host/quorlinkd.deb"
    check install.disabled "dpkg -i enables nothing" test "$(systemctl is-enabled quorLinkd 2>&1)" = disabled
    check install.stopped "dpkg -i starts nothing" none_running
    check install.etc "the package made /opt/quorLink/etc, root's alone" \
        test "$(stat -c '%a %U' /opt/quorLink/etc)" = "700 root"

    # What the router brings: the settings, the worker, the status tool.
    cat > /opt/quorLink/etc/settings <<'EOF'
MOD_QUORLINK_MODE=2
MOD_QUORLINK_ISERVERIP=192.0.2.1
MOD_QUORLINK_USERNAME=router
MOD_QUORLINK_PASSWORD=secret
MOD_QUORLINK_USE_1ST=1
EOF
    chmod 600 /opt/quorLink/etc/settings
    install -m 755 "$host/loadbalance" "$worker"
    install -m 755 "$host/status" /usr/bin/status
    mkdir -p /opt/status-standin && echo ppp0 > /opt/status-standin/link1
    # The stand-in worker's report goes to a file that outlives a boot; it
    # takes 2 s to end after a SIGTERM (its cleanup), and says when it has
    # its signals in hand.
    mkdir -p "$dropin"
    cat > "$dropin/stage.conf" <<EOF
[Service]
Environment=LOADBALANCE_REPORT_FILE=$report LOADBALANCE_CLEANUP_MS=2000 LOADBALANCE_READY_DIR=$ready
EOF
    systemctl daemon-reload

    check enable.now "systemctl enable --now succeeds" systemctl enable --now quorLinkd
    check enable.enabled "the unit is enabled" systemctl is-enabled -q quorLinkd
    daemon=$(main_pid)
    if wait_for 30 one_worker_of "$daemon"; then ok enable.worker "one worker, the daemon's child"
    else fail enable.worker "one worker, the daemon's child" "daemon $daemon, workers $(workers)"; fi
    first=$(workers)
    wait_for 10 in_order_of "$daemon" "Found ppp0"
    check start.log "the log: starting quorLink, Starting loadbalance, Waiting for interfaces, Found ppp0" \
        in_order_of "$daemon" "starting quorLink" "Starting loadbalance" "Waiting for interfaces" "Found ppp0"
    check start.syslog "the lines came through /dev/log: facility daemon, priority notice" \
        sh -c "journalctl -q -o export -t quorLinkd _PID=$daemon | grep -qx SYSLOG_FACILITY=3 &&
               ! journalctl -q -o export -t quorLinkd _PID=$daemon | grep '^PRIORITY=' | grep -vqx PRIORITY=5"
    check start.argv "the worker has the client-mode command line, the link found" \
        grep -qE "^loadbalance\[$first\]: argv \"$worker\" \"-r\".* \"autoclient\" \"192\.0\.2\.1\" \"\+ppp0\"\$" "$report"

    # SIGKILL of the daemon: its worker gets SIGTERM and time for its
    # cleanup, and only after its end does the restart start a new one.
    killed=$daemon
    t0=$(now_ms)
    kill -KILL "$killed"
    if wait_for 60 sh -c "p=\$(systemctl show -p MainPID --value quorLinkd); [ \"\$p\" != 0 ] && [ \"\$p\" != $killed ]"; then
        daemon=$(main_pid)
        wait_for 30 one_worker_of "$daemon"
    fi
    figure sigkill_restart_ms "$(($(now_ms) - t0))"
    second=$(workers)
    check kill.restarted "the daemon is started again" test "$daemon" != "$killed" -a "$daemon" != 0
    check kill.oneworker "exactly one worker after the restart, the new daemon's" one_worker_of "$daemon"
    check kill.signal "the old worker got SIGTERM after the daemon's death" \
        grep -qF "loadbalance[$first]: signal 15 from " "$report"
    check kill.cleanup "the old worker ended by itself (its cleanup ran), not by SIGKILL" ended_by_itself "$first"
    check kill.order "the new worker started only after the old one had ended" \
        before_in_report "loadbalance[$first]: exit 0" "loadbalance[$second]: argv"

    # systemctl stop: the daemon ends its worker; exit 0; nothing left.
    t0=$(now_ms)
    check stop.status "systemctl stop exits 0" systemctl stop quorLinkd
    figure stop_ms "$(($(now_ms) - t0))"
    check stop.empty "nothing is left in the unit's cgroup" cgroup_empty
    check stop.noprocess "no daemon and no worker run" none_running
    check stop.result "the daemon exited 0 (the unit's result is success)" \
        test "$(systemctl show -p Result --value quorLinkd)" = success
    # The journal reads /dev/log in its own time.
    wait_for 20 in_order_of "$daemon" "loadbalance terminated"
    check stop.log "the log: sending SIGTERM to loadbalance($second) due to signal 15, loadbalance terminated" \
        in_order_of "$daemon" "sending SIGTERM to loadbalance($second) due to signal 15" "loadbalance terminated"
    check stop.sender "the worker's SIGTERM came from the daemon, not from systemd" first_sigterm_from "$second" "$daemon"
    check stop.cleanup "the worker ended by itself" ended_by_itself "$second"

    # A worker that ignores SIGTERM: killed at the stop timeout (5 s here).
    cat > "$dropin/stuck.conf" <<'EOF'
[Service]
Environment=LOADBALANCE_CLEANUP_MS=0 LOADBALANCE_TERM_GRACE_MS=600000
TimeoutStopSec=5
EOF
    systemctl daemon-reload
    systemctl start quorLinkd
    daemon=$(main_pid)
    wait_for 30 one_worker_of "$daemon"
    stuck=$(workers)
    t0=$(now_ms)
    systemctl stop quorLinkd
    took=$(($(now_ms) - t0))
    figure stuck_stop_ms "$took"
    check stuck.killed "a worker that ignores SIGTERM is killed at the stop timeout" \
        sh -c "[ $took -ge 4500 ] && [ $took -lt 20000 ] && ! kill -0 $stuck && ! kill -0 $daemon"
    check stuck.empty "nothing is left in the unit's cgroup" cgroup_empty
    check stuck.signals "the stuck worker was sent SIGTERM each second by its daemon" \
        test "$(grep -c "^loadbalance\[$stuck\]: signal 15 from $daemon ignored" "$report")" -ge 3
    rm "$dropin/stuck.conf"
    systemctl daemon-reload

    # restart
    systemctl start quorLinkd
    daemon=$(main_pid)
    wait_for 30 one_worker_of "$daemon"
    before=$(workers)
    check restart.status "systemctl restart succeeds" systemctl restart quorLinkd
    daemon2=$(main_pid)
    wait_for 30 one_worker_of "$daemon2"
    check restart.new "a new daemon, one new worker; the old worker ended by itself" \
        sh -c "[ $daemon2 != $daemon ] && [ '$(workers)' != '$before' ]"
    check restart.one "exactly one worker, the new daemon's" one_worker_of "$daemon2"
    check restart.cleanup "the old worker ended by itself" ended_by_itself "$before"

    # Upgrade in place, the daemon running: dpkg -i leaves it running and
    # enabled; a restart then runs the new one.
    check upgrade.dpkg "dpkg -i of a newer version" dpkg -i "$host/quorlinkd-upgrade.deb"
    check upgrade.version "dpkg -s shows the newer version" \
        sh -c "dpkg -s quorlinkd | grep -qx 'Version: $(cat "$host/upgrade-version")'"
    check upgrade.running "the running daemon is left running, enabled" \
        sh -c "[ $(main_pid) = $daemon2 ] && systemctl is-enabled -q quorLinkd"
    systemctl restart quorLinkd
    daemon=$(main_pid)
    check upgrade.restart "after a restart the daemon runs the new file" \
        test "$(readlink "/proc/$daemon/exe")" = /opt/quorLink/bin/quorLinkd
    check upgrade.worker "with one worker" wait_for 30 one_worker_of "$daemon"
    echo "$daemon $(workers)" > "$state/before-shutdown"
    figure scenario_ms "$(($(now_ms) - scenario_started))"
    say "end 1"
    systemctl poweroff --no-block
    exit 0
fi

# --- boot 2 -----------------------------------------------------------------
if ((boot == 2)); then
    start_figures
    read -r old_daemon old_worker < "$state/before-shutdown"
    check boot.started "the enabled unit was started at boot" wait_for 60 systemctl is-active -q quorLinkd
    daemon=$(main_pid)
    check boot.worker "with one worker" wait_for 30 one_worker_of "$daemon"
    check shutdown.log "the shutdown stopped it in order: sending SIGTERM to loadbalance($old_worker), loadbalance terminated" \
        in_order "$(journalctl -q -o cat -t quorLinkd -b -1 | tail -n 2)" \
        "sending SIGTERM to loadbalance($old_worker) due to signal 15" "loadbalance terminated"
    check shutdown.cleanup "the worker ended by itself at the shutdown" ended_by_itself "$old_worker"
    check shutdown.sender "its SIGTERM came from the daemon" first_sigterm_from "$old_worker" "$old_daemon"

    # The hardening drop-in of the package's sources, put in as an
    # integrator would. The worker is then a script that does an up
    # script's kind of work before it execs the stand-in: it must still
    # manage links and routes, write /proc/sys/net, read /opt/quorLink, log
    # through /dev/log and write /var/run.
    exposure() {
        systemd-analyze security --no-pager quorLinkd 2>/dev/null |
            sed -n 's/^.*Overall exposure level for quorLinkd.service: \([0-9.]*\).*$/\1/p'
    }
    before=$(exposure)
    figure security_before "$before"
    hardened=$state/hardened.report
    mkdir -p /opt/quorLink/libexec
    mv "$worker" /opt/quorLink/libexec/loadbalance
    {
        echo '#!/bin/sh'
        echo '{'
        echo '    ip link add qlhard0 type dummy && ip link set qlhard0 up &&'
        echo '        ip addr add 198.51.100.1/24 dev qlhard0 && ip route add 203.0.113.0/24 via 198.51.100.2 &&'
        echo '        ip route del 203.0.113.0/24 && ip link del qlhard0 && echo "net ok"'
        echo '    cat /proc/sys/net/ipv4/ip_forward > /proc/sys/net/ipv4/ip_forward && echo "sysctl ok"'
        echo '    grep -q MOD_QUORLINK_MODE /opt/quorLink/etc/settings && echo "opt ok"'
        echo '    logger -t quorlink-hardened "up script ran" && echo "log ok"'
        echo '    touch /var/run/quorlink-hardened && rm /var/run/quorlink-hardened && echo "run ok"'
        echo "} > $hardened 2>&1"
        echo 'exec /opt/quorLink/libexec/loadbalance "$@"'
    } > "$worker"
    chmod 755 "$worker"
    cp "$host/hardening.conf" "$dropin/hardening.conf"
    systemctl daemon-reload
    systemctl restart quorLinkd
    daemon=$(main_pid)
    check hardened.worker "hardened: one worker, the daemon's child" wait_for 30 one_worker_of "$daemon"
    after=$(exposure)
    figure security_after "$after"
    check hardened.score "hardened: systemd-analyze security finds less exposure ($before, now $after)" \
        test -n "$after" -a "${after/./}" -lt "${before/./}"
    check hardened.namespace "hardened: the unit has a mount namespace of its own" \
        test "$(readlink "/proc/$daemon/ns/mnt")" != "$(readlink /proc/1/ns/mnt)"
    for what in net sysctl opt log run; do
        check "hardened.$what" "hardened: the worker's script: $what" grep -qx "$what ok" "$hardened"
    done
    check hardened.journal "hardened: the script's line reached the journal" \
        wait_for 20 sh -c "journalctl -q -o cat -t quorlink-hardened | grep -qx 'up script ran'"
    # A daemon started by hand outside the unit while the unit's runs: the
    # two share /var/run though not their mount namespace, and it must not
    # start a second worker.
    /opt/quorLink/bin/quorLinkd < /dev/null > /dev/null 2>&1 &
    outside=$!
    sleep 10
    one_worker_beside() {  # outside daemon: the unit's worker is the only one
        one_worker_of "$daemon" && return 0
        echo "workers $(workers); the unit's daemon $daemon, the one outside $1"
        return 1
    }
    check hardened.outside "hardened: a daemon started outside the unit starts no second worker" \
        one_worker_beside "$outside"
    check hardened.outside_waits "hardened: the daemon outside waits for the unit's, and says so" \
        wait_for 20 in_order_of "$outside" "another quorLinkd ($daemon) runs here: waiting for it to end"
    kill -TERM "$outside"
    wait "$outside"
    check hardened.outside_stop "hardened: the daemon outside ends at its SIGTERM, exit 0" test "$?" = 0
    check hardened.still "hardened: the unit's worker runs on" one_worker_of "$daemon"
    hardened_worker=$(workers)
    stop_leaves_nothing() { systemctl stop quorLinkd && cgroup_empty; }
    check hardened.stop "hardened: systemctl stop, nothing left in the unit's cgroup" stop_leaves_nothing
    check hardened.cleanup "hardened: the worker ended by itself" ended_by_itself "$hardened_worker"
    rm "$dropin/hardening.conf"
    mv /opt/quorLink/libexec/loadbalance "$worker"
    rmdir /opt/quorLink/libexec
    systemctl daemon-reload
    systemctl start quorLinkd
    wait_for 30 one_worker_of "$(main_pid)"

    worker_now=$(workers)
    check remove.dpkg "dpkg -r succeeds" dpkg -r quorlinkd
    check remove.stopped "dpkg -r stopped the daemon and its worker" none_running
    check remove.cleanup "the worker ended by itself" ended_by_itself "$worker_now"
    check remove.script "the init script stays (a conffile)" test -x /etc/init.d/quorLinkd
    figure scenario_ms "$(($(now_ms) - scenario_started))"
    say "end 2"
    systemctl poweroff --no-block
    exit 0
fi

# --- boot 3 -----------------------------------------------------------------
if ((boot == 3)); then
    start_figures
    check quiet.nounit "nothing of quorLinkd ran at boot" none_running
    check quiet.journal "the boot's journal has no word of quorLinkd (the stage's own unit aside)" \
        sh -c '! journalctl -q -b -o cat | grep -i quorlinkd | grep -v quorlink-vm'
    check quiet.failed "no unit failed" test -z "$(systemctl list-units --failed --plain --no-legend)"
    out=$(/etc/init.d/quorLinkd start 2>&1)
    rc=$?
    check quiet.script "the script left behind: start exits 0, says nothing" test "$rc:$out" = "0:"

    rm -rf "$dropin"
    systemctl daemon-reload
    check purge.dpkg "dpkg -P succeeds" dpkg -P quorlinkd
    check purge.unit "no unit, no init script" unit_gone
    check purge.links "no link: no wants link, no mask, no rc link" \
        test -z "$(find /etc/systemd /etc/rc?.d -name '*quorLinkd*' 2>/dev/null)"
    check purge.state "no deb-systemd-helper state" \
        test -z "$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
                   -name '*quorLinkd*' 2>/dev/null)"
    check purge.process "no process" none_running
    figure scenario_ms "$(($(now_ms) - scenario_started))"
    say "end 3"
    systemctl poweroff --no-block
    exit 0
fi
say "FAIL boot.count: boot $boot, the disk has been booted before"
systemctl poweroff --no-block
