#!/bin/sh
# The router scenario, run by BusyBox init (::once:) on an emulated board of
# tests/stages/router-vm.sh, in BusyBox sh. It prints one line per check,
# "ok ID: what" or "FAIL ID: what", some "figure NAME VALUE" lines, and last
# "end ok" or "end FAIL", then ends the board with reboot -f (qemu runs with
# -no-reboot, so that ends qemu). The stage knows which IDs must appear.
#
# The board's kernel command line names the variant: board=plain,
# board=throttled (the daemon's cgroup at cpu.max "5000 100000" and
# memory.max 4 MiB), board=nopidfd (the daemon runs under a seccomp filter
# that makes pidfd_open fail with ENOSYS, as on a kernel older than 5.3) or
# board=nofpu (a MIPS core without an FPU: the same, then the count of what
# the kernel emulates for the daemon).
#
# The links are real: link N is a pppd with "linkname linkN" joined over a
# pty to a peer pppd in a network namespace of its own. The kernel gives a
# new link the lowest free pppN, so bringing the links up in the other order
# swaps their names. The stand-in worker writes what it gets into
# $LOADBALANCE_REPORT_FILE (set on the kernel command line, so that init and
# everything it starts have it).

PATH=/sbin:/bin:/usr/sbin:/usr/bin
export PATH
variant=plain
read -r cmdline < /proc/cmdline
for word in $cmdline; do
	case $word in board=*) variant=${word#board=} ;; esac
done
report=${LOADBALANCE_REPORT_FILE:-/run/loadbalance.log}
export LOADBALANCE_REPORT_FILE="$report"
cg=/sys/fs/cgroup/quorlink
failures=0

ok() { echo "ok $*"; }
fail() {
	echo "FAIL $*"
	failures=$((failures + 1))
}
# check ID TEXT COMMAND...: one line for the check.
check() {
	id=$1
	text=$2
	shift 2
	if "$@"; then ok "$id: $text"; else fail "$id: $text"; fi
}
figure() { echo "figure $1 $2"; }
# wait_for SECONDS COMMAND...: until the command succeeds, looking five times
# a second.
wait_for() {
	tries=$(($1 * 5))
	shift
	until "$@"; do
		tries=$((tries - 1))
		[ "$tries" -gt 0 ] || return 1
		usleep 200000
	done
}
uptime_ms() {
	read -r up _ < /proc/uptime
	echo "${up%.*}${up#*.}0" | sed 's/^0*//'
}

# --- the daemon, its worker, its log ------------------------------------------
# The daemons: processes named quorLinkd whose parent is not one. A child
# the daemon has made for a status tool or a worker bears its name until it
# has exec'd, which on a throttled board can take a while; one that has ended
# since pidof saw it has no parent to read, and is none.
daemons() {
	all=" $(pidof quorLinkd) "
	for pid in $all; do
		parent=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)
		[ -n "$parent" ] || continue
		case $all in *" $parent "*) ;; *) echo "$pid" ;; esac
	done
}
workers() { pidof loadbalance; }
# shellcheck disable=SC2086 # the words of $1 are counted
count() { set -- $1; echo $#; }
one_daemon() { [ "$(count "$(daemons)")" = 1 ]; }
no_daemon() { [ -z "$(daemons)" ]; }
no_worker() { [ -z "$(workers)" ]; }
nothing_left() { [ -z "$(daemons)$(workers)$(pidof status)" ]; }
arguments() { tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null; }
client_line() { echo "/opt/quorLink/bin/loadbalance -r /opt/quorLink/etc/up -i debond0 -a -u board -p secret -f /opt/quorLink/etc/cleanup autoclient 198.51.100.7 $1 "; }
# one_worker_with ARGS: exactly one worker runs, with the client line ending in ARGS.
one_worker_with() {
	# shellcheck disable=SC2046 # one word per worker
	set -- "$1" $(workers)
	[ $# = 2 ] && [ "$(arguments "$2")" = "$(client_line "$1")" ]
}
worker_pid() { workers; }
log() { logread | grep ' quorLinkd\['; }
# logged TEXT [PID]: the daemon (with that pid) has logged the line.
logged() { log | grep -q "quorLinkd\[${2:-[0-9]*}\]: $1\$"; }
# logged_all PID TEXT...: that daemon has logged every one of the lines.
logged_all() {
	pid=$1
	shift
	for line in "$@"; do logged "$line" "$pid" || return 1; done
}
no_change_logged() { ! log | grep -q 'interface name was detected'; }
# stop_logged DAEMON WORKER
stop_logged() {
	logged "sending SIGTERM to loadbalance($2) due to signal 15" "$1" &&
		[ "$(log | grep "quorLinkd\[$1\]: " | tail -n 1 | sed 's/.*: //')" = "loadbalance terminated" ]
}
# new_daemon OLD: one daemon runs, not OLD, and it has logged: a status
# tool's child of the killed one, still bearing its name before its exec and
# adopted by init, looks like a daemon for a moment on a throttled board, but
# logs nothing.
new_daemon() { d=$(daemons); [ -n "$d" ] && [ "$d" != "$1" ] && one_daemon && log | grep -q "quorLinkd\[$d\]: "; }
unsignalled() { [ "$(workers)" = "$1" ] && ! grep -q "^loadbalance\[$1\]: signal" "$report"; }
# BusyBox init logs each reading of /etc/inittab after a SIGHUP.
inittab_reloads() { logread | grep -c 'reloading /etc/inittab'; }
reloaded_since() { [ "$(inittab_reloads)" -gt "$1" ]; }
nothing_left_nor_pidfile() { nothing_left && [ ! -e /var/run/quorLinkd.pid ]; }
reported() { grep -q "^loadbalance\[$1\]: $2\$" "$report" 2>/dev/null; }
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
gone() { ! alive "$1"; }
# signals_from WORKER SENDER: how many SIGTERMs the worker reported from it.
signals_from() { grep -cE "^loadbalance\[$1\]: signal 15 from $2( ignored)?\$" "$report"; }
# ended_by WORKER SENDER: the worker ended, its last SIGTERM one of the sender's.
ended_by() {
	gone "$1" && reported "$1" "exit 0" &&
		[ "$(grep "^loadbalance\[$1\]: signal " "$report" | tail -n 1)" = "loadbalance[$1]: signal 15 from $2" ]
}
# leftover_signals_logged_once DAEMON WORKER: the leftover got more than one
# SIGTERM from the daemon, which logged the first alone (one line a minute
# after that: these take seconds).
leftover_signals_logged_once() {
	got=$(signals_from "$2" "$1")
	sent=$(log | grep -c "quorLinkd\[$1\]: sending SIGTERM to loadbalance($2) left by an ended quorLinkd\$")
	[ "$got" -ge 2 ] && [ "$sent" = 1 ]
}
# sampled NAME: a figure of the sampler's last line ("samples N most M ...").
sampled() { awk -v name="$1" '$1 == "samples" { for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1) }' "$samples"; }
# new_worker OLD: a worker other than OLD that has reported its start.
new_worker() {
	for pid in $(workers); do
		[ "$pid" != "$1" ] && reported "$pid" "argv .*" && echo "$pid" && return 0
	done
	return 1
}
new_worker_started() { new_worker "$1" > /dev/null; }
at_most_one_sampled() { most=$(sampled most); [ -n "$most" ] && [ "$most" -le 1 ]; }
# sample_lines PID: the numbers of the sampler's lines that show the worker.
sample_lines() { awk -v pid="$1" '$1 == "at" { for (i = 3; i <= NF; i++) if ($i == pid) print NR }' "$samples"; }
# started_after OLD NEW: the sampler saw the old worker, then the new one,
# never both in one sample; the old one's exit comes before the new one's
# start in the report.
started_after() {
	old_last=$(sample_lines "$1" | tail -n 1)
	new_first=$(sample_lines "$2" | head -n 1)
	old_exit=$(grep -n "^loadbalance\[$1\]: exit 0\$" "$report" | cut -d: -f1)
	new_start=$(grep -n "^loadbalance\[$2\]: argv " "$report" | cut -d: -f1)
	[ -n "$old_last" ] && [ -n "$new_first" ] && [ "$old_last" -lt "$new_first" ] &&
		[ -n "$old_exit" ] && [ -n "$new_start" ] && [ "$old_exit" -lt "$new_start" ]
}
# handover_ms OLD NEW: from the first sample after the last one with the old
# worker to the first with the new one.
handover_ms() {
	awk -v old="$1" -v new="$2" '$1 == "at" {
		at[NR] = $2; sub(":", "", at[NR])
		for (i = 3; i <= NF; i++) { if ($i == old) last_old = NR; if ($i == new && !first_new) first_new = NR }
	} END { if (last_old && first_new > last_old) print at[first_new] - at[last_old + 1] }' "$samples"
}
# stopped_with WORKER DAEMON: daemon and worker gone, the worker ended by the daemon.
stopped_with() { no_daemon && no_worker && reported "$1" "signal 15 from $2" && reported "$1" "exit 0"; }

# --- the links ------------------------------------------------------------------
# link_up N LOCAL REMOTE: pppd for link N, its peer (the "ISP") in a network
# namespace of its own, where its unit takes a number of its own too.
link_up() {
	pppd noauth local nodetach noipdefault noccp linkname "link$1" \
		pty "unshare -n pppd noauth local notty noccp $2:$3" > /dev/null 2>&1 &
}
link_name() { sed -n 2p "/var/run/ppp-link$1.pid" 2>/dev/null; }
link_is() { [ "$(link_name "$1")" = "$2" ] && [ -e "/sys/class/net/$2" ]; }
link_down() {
	read -r pid < "/var/run/ppp-link$1.pid" && kill "$pid"
}
link_gone() { [ ! -e "/var/run/ppp-link$1.pid" ]; }
no_ppp() {
	for interface in /sys/class/net/ppp*; do [ -e "$interface" ] && return 1; done
	return 0
}
links_down() { link_gone 1 && link_gone 2 && no_ppp; }
links_are() { link_is 1 "$1" && link_is 2 "$2"; }

# --- the daemon's cgroup --------------------------------------------------------
cg_setup() {
	echo "+cpu +memory" > /sys/fs/cgroup/cgroup.subtree_control
	mkdir -p "$cg"
	if [ "$variant" = throttled ]; then
		echo "5000 100000" > "$cg/cpu.max"
		echo 4194304 > "$cg/memory.max"
	fi
}
cg_usage_ms() { echo $(($(sed -n 's/^usage_usec //p' "$cg/cpu.stat") / 1000)); }
# The daemon's own CPU time (all its threads, not its children), in ms.
own_cpu_ms() { awk '{ print ($14 + $15) * 10 }' "/proc/$1/stat"; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
# run_in_cgroup COMMAND...: the command, and so the daemon it starts, in the
# daemon's cgroup; this shell goes back to the root group after it.
run_in_cgroup() {
	echo $$ > "$cg/cgroup.procs"
	"$@"
	status=$?
	echo $$ > /sys/fs/cgroup/cgroup.procs
	return $status
}
in_cgroup() { [ "$(cat "/proc/$1/cgroup")" = "0::/quorlink" ]; }
holds_pidfd() {
	for fd in "/proc/$1/fd/"*; do
		[ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:[pidfd]" ] && return 0
	done
	return 1
}
no_pidfd_daemon() { grep -q '^Seccomp:[[:space:]]*2' "/proc/$1/status" && ! holds_pidfd "$1"; }

fpu_stats_dir() { (cd /sys/kernel/debug/mips/fpuemustats 2>/dev/null && echo *); }
# The kernel's count of emulated floating point instructions, all processes.
fpu_board() { cat /sys/kernel/debug/mips/fpuemustats/emulated 2>/dev/null || echo unknown; }
# fpu-count's latest count of the daemon's (a number, or "error ...").
fpu_counted() { cat /run/fpu.count 2>/dev/null; }
counted_some() { [ -n "$1" ] && [ "$1" -gt 0 ] 2>/dev/null; }

# --- the board ------------------------------------------------------------------
echo "board $variant: $(uname -m) $(uname -r)"
figure boot_ms "$(uptime_ms)"
wait_for 30 test -S /dev/log || fail "syslogd: /dev/log did not appear"
cg_setup
echo "board $variant: the daemon's cgroup has cpu.max $(cat "$cg/cpu.max"), memory.max $(cat "$cg/memory.max")"
cat > /opt/quorLink/etc/settings <<'EOF'
MOD_QUORLINK_MODE=2
MOD_QUORLINK_ISERVERIP=198.51.100.7
MOD_QUORLINK_USERNAME=board
MOD_QUORLINK_PASSWORD="secret"
MOD_QUORLINK_USE_1ST=1
MOD_QUORLINK_USE_2ND=1
MOD_QUORLINK_SLAVES=2
EOF
if [ "$variant" = nopidfd ]; then
	# The daemon's own path runs it under the filter; it execs, so the pid
	# and the name ("quorLinkd", from the real binary's file name) stay.
	mkdir -p /opt/quorLink/real
	mv /opt/quorLink/bin/quorLinkd /opt/quorLink/real/quorLinkd
	printf '#!/bin/sh\nexec /opt/quorLink/no-pidfd /opt/quorLink/real/quorLinkd "$@"\n' > /opt/quorLink/bin/quorLinkd
	chmod 755 /opt/quorLink/bin/quorLinkd
fi
started_ms=$(uptime_ms)
cpu_before=$(cg_usage_ms)

# Part 1: the SysV init script starts the daemon; no link is up yet.
check script.start "/etc/init.d/quorLinkd start succeeds" run_in_cgroup /etc/init.d/quorLinkd start
read -r daemon < /var/run/quorLinkd.pid
check script.pidfile "the pid file names the one running quorLinkd" test "$(daemons)" = "$daemon"
check script.cgroup "the daemon runs in its own cgroup" in_cgroup "$daemon"
check wait.log "the daemon logs starting quorLink, Starting loadbalance, Waiting for interfaces" \
	wait_for 30 logged_all "$daemon" "starting quorLink" "Starting loadbalance" "Waiting for interfaces"
sleep 3
check wait.noworker "no worker while no link is up" no_worker

# Both links come up: link 1 first, so it is ppp0 and link 2 is ppp1.
link_up 1 192.0.2.1 192.0.2.2
wait_for 60 link_is 1 ppp0 || fail "links.first: link 1 did not come up as ppp0"
link_up 2 192.0.2.5 192.0.2.6
wait_for 60 link_is 2 ppp1 || fail "links.first: link 2 did not come up as ppp1"
check links.first "real PPP links: link 1 is ppp0, link 2 is ppp1" links_are ppp0 ppp1
check up.worker "the worker starts with +ppp0 +ppp1 1 2" wait_for 60 one_worker_with "+ppp0 +ppp1 1 2"
worker=$(worker_pid)
check up.log "the daemon logs Found ppp0 and Found ppp1" wait_for 10 logged_all "$daemon" "Found ppp0" "Found ppp1"
check up.report "the worker was given exactly that command line" \
	wait_for 10 reported "$worker" "argv \"/opt/quorLink/bin/loadbalance\" \"-r\" \"/opt/quorLink/etc/up\" \"-i\" \"debond0\" \"-a\" \"-u\" \"board\" \"-p\" \"secret\" \"-f\" \"/opt/quorLink/etc/cleanup\" \"autoclient\" \"198.51.100.7\" \"+ppp0\" \"+ppp1\" \"1\" \"2\""
if [ "$variant" = nopidfd ]; then
	check nopidfd.filter "the daemon runs under the seccomp filter and holds no pidfd" \
		no_pidfd_daemon "$daemon"
else
	check pidfd.held "the daemon waits on a pidfd of its worker" wait_for 10 holds_pidfd "$daemon"
fi

# Both links go down: nothing changes for the worker.
link_down 1
link_down 2
check down.links "both links are down (pppd gone, no ppp interface)" wait_for 60 links_down
sleep 3
check down.worker "the worker keeps running, unsignalled" unsignalled "$worker"
check down.nolog "no change is logged for links that went down" no_change_logged

# They come back in the other order: link 2 is ppp0 now, link 1 is ppp1.
link_up 2 192.0.2.5 192.0.2.6
wait_for 60 link_is 2 ppp0 || fail "links.swapped: link 2 did not come up as ppp0"
link_up 1 192.0.2.1 192.0.2.2
wait_for 60 link_is 1 ppp1 || fail "links.swapped: link 1 did not come up as ppp1"
check links.swapped "the names swapped: link 1 is ppp1, link 2 is ppp0" links_are ppp1 ppp0
check rename.worker "the worker is restarted with +ppp1 +ppp0 1 2" wait_for 90 one_worker_with "+ppp1 +ppp0 1 2"
check rename.log "the daemon logs the change, the signal and the end of the old worker" \
	wait_for 10 logged_all "$daemon" "change of [a-z]* interface name was detected" "sending SIGKILL to loadbalance" "loadbalance terminated"
check rename.signal "the old worker got SIGTERM from the daemon" wait_for 10 reported "$worker" "signal 15 from $daemon"
check rename.samepid "the daemon's pid is unchanged" test "$(daemons)" = "$daemon"
worker=$(worker_pid)
# Let it settle with the worker running, then measure.
sleep 5
figure rss_kib "$(rss_kib "$daemon")"
figure own_cpu_ms "$(own_cpu_ms "$daemon")"
figure threads "$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$daemon/status")"

# The script stops it: SIGTERM to the worker, the daemon gone, nothing left.
check stop.script "/etc/init.d/quorLinkd stop succeeds" /etc/init.d/quorLinkd stop
check stop.signal "the worker got SIGTERM from the daemon" wait_for 10 reported "$worker" "signal 15 from $daemon"
check stop.log "the daemon logs the SIGTERM it sends, then the worker's end as its last line" \
	wait_for 10 stop_logged "$daemon" "$worker"
check stop.nothing "the daemon and its worker are gone, nothing is left, the pid file is removed" \
	nothing_left_nor_pidfile
figure scenario_ms $(($(uptime_ms) - started_ms))
figure cgroup_cpu_ms $(($(cg_usage_ms) - cpu_before))
figure cgroup_peak_kib $(($(cat "$cg/memory.peak") / 1024))
figure oom_kills "$(sed -n 's/^oom_kill //p' "$cg/memory.events")"
# How often the CPU limit held the group back (0 on an unlimited board).
figure throttled_periods "$(sed -n 's/^nr_throttled //p' "$cg/cpu.stat")"

# Part 2: init's own ::respawn: line. While init starts the daemon it sits in
# the daemon's cgroup, so that every daemon it starts is throttled alike.
echo 1 > "$cg/cgroup.procs"
echo "::respawn:/opt/quorLink/bin/quorLinkd" >> /etc/inittab
kill -HUP 1
check respawn.start "init starts the daemon from its ::respawn: line" wait_for 30 one_daemon
first=$(daemons)
check respawn.cgroup "the daemon init started runs in the daemon's cgroup" in_cgroup "$first"
check respawn.worker "its worker runs with +ppp1 +ppp0 1 2" wait_for 60 one_worker_with "+ppp1 +ppp0 1 2"
worker=$(worker_pid)
sleep 2
kill -KILL "$first"
check kill.worker "killed by SIGKILL, the daemon takes its worker with it (parent-death signal)" \
	wait_for 20 gone "$worker"
check kill.signal "the worker's signal was SIGTERM, in the dead daemon's name" wait_for 10 reported "$worker" "signal 15 from $first"
check kill.respawn "init brings the daemon back, with a new pid" wait_for 30 new_daemon "$first"
second=$(daemons)
check kill.oneworker "the new daemon runs one worker, with +ppp1 +ppp0 1 2" wait_for 60 one_worker_with "+ppp1 +ppp0 1 2"
worker=$(worker_pid)
sleep 3
check kill.stillone "still one daemon and one worker" test "$(daemons) $(workers)" = "$second $worker"
echo 1 > /sys/fs/cgroup/cgroup.procs
# Stopping it for good, as the README says: the line out, init told, SIGTERM.
sed -i '/quorLinkd/d' /etc/inittab
reloads=$(inittab_reloads)
kill -HUP 1
wait_for 30 reloaded_since "$reloads" || fail "respawn.stop: init did not reread /etc/inittab"
kill -TERM "$second"
wait_for 30 gone "$second"
sleep 3
check respawn.stop "with its line removed, SIGTERM stops the daemon for good" no_daemon
check respawn.signal "the worker got SIGTERM from the daemon" wait_for 10 reported "$worker" "signal 15 from $second"

# Part 3: a worker slow to end (it goes on for some seconds after a SIGTERM,
# as one that cleans up may), its daemon SIGKILLed, init's respawn. The
# worker takes its parent-death SIGTERM and goes on; the daemon init starts
# again must finish the dead one's stop (SIGTERM at once and each second)
# before it starts a worker of its own. A sampler looks at the processes
# every 10 ms the while: never two workers. Only the first daemon's worker
# is slow (while /tmp/slow-worker is there), so that the new one's stop at
# the end takes no longer than usual. Run twice: with the stand-in at the
# worker's path (ids slow.*), and with a "#!/bin/busybox sh" script there
# that execs the stand-in, as a BusyBox router's worker often is (ids
# bbscript.*): the daemons know the worker by the note, not by its command
# line.
samples=/tmp/worker-samples
printf '#!/bin/sh\n[ -e /tmp/slow-worker ] && export LOADBALANCE_TERM_GRACE_MS=3000\nexec /opt/quorLink/bin/quorLinkd\n' \
	> /tmp/slow-daemon
chmod 755 /tmp/slow-daemon
# A worker's command line without its first word, the program it runs.
arguments_after_program() { arguments "$1" | cut -d' ' -f2-; }
one_script_worker_with() {
	# shellcheck disable=SC2046 # one word per worker
	set -- "$1" $(workers)
	[ $# = 2 ] && [ "$(arguments_after_program "$2")" = "$(client_line "$1" | cut -d' ' -f2-)" ]
}
slow_respawn() {  # id prefix, check for one worker
	p=$1
	one=$2
	: > /tmp/slow-worker
	echo 1 > "$cg/cgroup.procs"
	echo "::respawn:/tmp/slow-daemon" >> /etc/inittab
	kill -HUP 1
	check "$p.start" "init starts the daemon, its worker slow to end after SIGTERM" wait_for 30 one_daemon
	first=$(daemons)
	check "$p.worker" "its worker runs with +ppp1 +ppp0 1 2" wait_for 60 "$one" "+ppp1 +ppp0 1 2"
	leftover=$(worker_pid)
	# Its first report line comes once it has blocked every signal: from
	# then on the parent-death SIGTERM cannot end it outright.
	wait_for 10 reported "$leftover" "argv .*" || fail "$p.worker: the worker did not report its start"
	rm /tmp/slow-worker
	/opt/quorLink/worker-sampler > "$samples" &
	sampler=$!
	wait_for 10 test -s "$samples" || fail "$p.samples: the sampler did not start"
	kill -KILL "$first"
	check "$p.pdeath" "the worker got its parent-death SIGTERM and goes on ending" \
		wait_for 10 reported "$leftover" "signal 15 from $first ignored"
	check "$p.respawn" "init brings the daemon back, with a new pid" wait_for 30 new_daemon "$first"
	second=$(daemons)
	# Until the new daemon's worker has started: the samples up to then
	# hold the handover, and what is checked below has happened by then (or
	# never will).
	wait_for 60 new_worker_started "$leftover" || fail "$p.newworker: no new worker started"
	worker=$(new_worker "$leftover")
	kill -TERM "$sampler"
	wait "$sampler"
	sed 's/^/sampler: /' "$samples"
	check "$p.log" "the new daemon logs its SIGTERM to the worker the dead one left" \
		wait_for 10 logged "sending SIGTERM to loadbalance($leftover) left by an ended quorLinkd" "$second"
	# The leftover ends on a SIGTERM after its grace, which only the new
	# daemon sends (so only its repeats end it).
	check "$p.ended" "the leftover ended on a SIGTERM from the new daemon" wait_for 10 ended_by "$leftover" "$second"
	check "$p.signals" "the new daemon sent the leftover SIGTERM each second, and logged the first once" \
		wait_for 10 leftover_signals_logged_once "$second" "$leftover"
	check "$p.newworker" "the new daemon runs one worker, with +ppp1 +ppp0 1 2" \
		wait_for 10 "$one" "+ppp1 +ppp0 1 2"
	check "$p.samples" "at most one worker at every sample ($(sampled samples) in $(sampled over_ms) ms, longest gap $(sampled longest_gap_ms) ms)" \
		at_most_one_sampled
	check "$p.order" "the new worker started only after the leftover had ended (samples and report)" \
		started_after "$leftover" "$worker"
	figure "${p}_samples" "$(sampled samples)"
	figure "${p}_most" "$(sampled most)"
	figure "${p}_mean_gap_ms" "$(($(sampled over_ms) / ($(sampled samples) - 1)))"
	figure "${p}_gap_ms" "$(sampled longest_gap_ms)"
	figure "${p}_sampler_cpu_ms" "$(sampled cpu_ms)"
	figure "${p}_signals" "$(signals_from "$leftover" "$second")"
	figure "${p}_handover_ms" "$(handover_ms "$leftover" "$worker")"
	echo 1 > /sys/fs/cgroup/cgroup.procs
	sed -i '/slow-daemon/d' /etc/inittab
	reloads=$(inittab_reloads)
	kill -HUP 1
	wait_for 30 reloaded_since "$reloads" || fail "$p.stop: init did not reread /etc/inittab"
	kill -TERM "$second"
	wait_for 30 gone "$second"
	# (gone, for the daemon, is a zombie too: pidof still names it until
	# init has reaped it.)
	check "$p.stop" "with its line removed, SIGTERM stops the new daemon and its worker" \
		wait_for 10 stopped_with "$worker" "$second"
}
slow_respawn slow one_worker_with
# The stand-in moves to a path of its own; the worker's path holds the script.
mkdir -p /opt/quorLink/standin
mv /opt/quorLink/bin/loadbalance /opt/quorLink/standin/loadbalance
printf '#!/bin/busybox sh\nexec /opt/quorLink/standin/loadbalance "$@"\n' > /opt/quorLink/bin/loadbalance
chmod 755 /opt/quorLink/bin/loadbalance
slow_respawn bbscript one_script_worker_with
# The stand-in back at the worker's path, for what follows.
mv /opt/quorLink/standin/loadbalance /opt/quorLink/bin/loadbalance

check end.nothing "nothing is left: no daemon, no worker, no status tool" nothing_left

# Part 4, on the board whose core has no FPU (board=nofpu, a 24Kc): what the
# kernel's FPU emulator does for the daemon. Each floating point instruction
# is a trap there. fpu-count holds a counter of the instructions the kernel
# emulates for one program, its threads and children (the worker and the
# status tools, also musl builds); the kernel's own statistics add up every
# process's, BusyBox and pppd (Debian's, built for an FPU) included.
if [ "$variant" = nofpu ]; then
	echo "board $variant: kernel FPU emulator statistics: $(fpu_stats_dir)"
	figure fpu_board_before "$(fpu_board)"
	/opt/quorLink/fpu-count /run/fpu.awk /bin/busybox awk 'BEGIN { x = 1.5; printf "%d\n", x * 3 }' > /dev/null
	awk_count=$(cat /run/fpu.awk)
	figure fpu_awk "$awk_count"
	check fpu.counter "the kernel counts what it emulates for one program (BusyBox awk with a float: $awk_count)" \
		counted_some "$awk_count"
	/opt/quorLink/fpu-count /run/fpu.count /opt/quorLink/bin/quorLinkd > /dev/null 2>&1 &
	counter=$!
	wait_for 60 one_worker_with "+ppp1 +ppp0 1 2" || fail "fpu.start: no worker"
	fpu_daemon=$(daemons)
	worker=$(worker_pid)
	sleep 1
	at_start=$(fpu_counted)
	figure fpu_start "$at_start"
	check fpu.start "nothing emulated for the daemon's start, its startup wait and worker ($at_start)" \
		test "$at_start" = 0
	sleep 10
	watched=$(($(fpu_counted) - at_start))
	figure fpu_watch_10s "$watched"
	check fpu.probe "nothing emulated for 10 s of watching, two probes a second ($watched)" test "$watched" = 0
	before=$(fpu_counted)
	kill -KILL "$worker"
	wait_for 30 new_worker_started "$worker" || fail "fpu.restart: no new worker"
	sleep 1
	restart=$(($(fpu_counted) - before))
	figure fpu_restart "$restart"
	check fpu.restart "nothing emulated for a worker's end, the pause and its restart ($restart)" \
		test "$restart" = 0
	kill -TERM "$fpu_daemon"
	wait "$counter"
	total=$(fpu_counted)
	figure fpu_total "$total"
	check fpu.stop "nothing emulated for the daemon and its children from start to stop ($total)" \
		test "$total" = 0
	figure fpu_board_after "$(fpu_board)"
	check fpu.nothing "nothing is left after the daemon's stop" wait_for 10 nothing_left
fi

figure total_cgroup_cpu_ms $(($(cg_usage_ms) - cpu_before))
figure total_cgroup_peak_kib $(($(cat "$cg/memory.peak") / 1024))
link_down 1 2>/dev/null
link_down 2 2>/dev/null
if [ "$failures" != 0 ]; then
	# What the console should show for a failed board.
	echo "--- the board's log:"
	logread | tail -n 60
	echo "--- the worker's report:"
	cat "$report"
	echo "--- the worker samples:"
	cat /tmp/worker-samples 2>/dev/null
	echo "--- processes:"
	ps
fi
if [ "$failures" = 0 ]; then echo "end ok"; else echo "end FAIL ($failures)"; fi
sync
reboot -f
