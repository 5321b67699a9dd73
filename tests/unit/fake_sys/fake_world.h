#pragma once

// The world behind the fake system calls: what the tests script and what
// they read back. Single-threaded: the fake pthread_create records the
// watcher and does not run it (a test runs a watcher's body itself).
//
// Signals are delivered as the kernel delivers them to the one fake thread:
// one that arrives while its mask blocks it is held pending (once per kind)
// and taken as soon as a mask change or a wait's mask (ppoll swaps it in
// and out atomically) lets it in; one that is let in is taken at once, by
// the handler installed with the fake signal() (the daemon's own handler
// from reset() on), or, with no handler, it ends the fake process
// ("killed by signal <n>").

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace quorlink::fake {

// One start of the worker, in the order of the starts.
struct WorkerScript {
    bool start_fails = false;     // no child can be created (start_child returns -1)
    long runs_ms = -1;            // ends by itself this long after its start; -1: never
    long ends_after_term_ms = 0;  // ends this long after a SIGTERM; -1: ignores SIGTERM
    // The SIGTERM that starts its end: the ones before it are taken and
    // changed nothing (a worker that needs several to let go).
    int sigterms_to_end = 1;
};

// What an exploration delivers right after one seam call (see Injection).
enum class Event {
    none,
    stop,              // SIGTERM arrives
    second_stop,       // SIGTERM arrives, and SIGINT 400 fake ms later
    worker_end,        // the worker that runs, if any, ends
    command_end,       // the status command that runs, if any, ends
    command_hang,      // the status command that runs, if any, hangs (its output never ends, nor does it unless killed)
    child_signal,      // a SIGCHLD arrives (as one that stands for ends already signalled, or a stray one)
    call_fails,        // the next call fails, if it can: EINTR, EAGAIN, ENOMEM or EMFILE as that call may
};

// One event, delivered right after the seam call numbered after_call
// (1-based; 0: before the first call), as a signal that arrives just as a
// system call returns; call_fails makes call after_call + 1 fail instead.
struct Injection {
    long after_call = -1;  // -1: none
    Event event = Event::none;
};

// What the note a dead daemon left says of the worker it ran (see
// World::leftovers), or what is wrong with the file.
enum class NoteFault {
    none,             // the note names the leftover (if there is one)
    unreadable,       // the file holds no note (another program's text)
    stale,            // the note names a pid no process has now
    reused,           // the note's pid is another process's now (a later start time)
    other_namespace,  // the note's pid is one of another pid namespace
    refused,          // the file is not root's own (the claim cannot be had)
    foreign_proc,     // /proc is another pid namespace's
};

// A worker process as the fake saw it: started at start_ms, ended (or will
// end) at end_ms (-1: not ended when asked), reaped at reaped_ms (-1: not).
struct WorkerLife {
    int pid;
    long start_ms;
    long end_ms;
    long reaped_ms;
    bool leftover = false;  // left by a dead daemon (see World::leftovers)
    // No daemon noted it (see World::strangers), or the note does not name
    // it (a NoteFault): never to be signalled.
    bool unnoted = false;
};

struct World {
    // Every effect worth asserting, in order, each as "<fake ms> <what>":
    // "log <text>", "start <pid>", "start failed", "kill <pid> <signal>",
    // "pidfd signal <pid> <signal>", "reap <pid>", "probe link1|link2",
    // "watcher created|cancel|joined", "signal <n>" (a stop signal taken by
    // its handler); and what only a fault brings, such as "killed by signal
    // <n>", "start after the stop", "start while worker <pid> is there",
    // "kill of the reaped <pid>" (a worker's or a status command's),
    // "watcher created with signal <n> let in",
    // "call <k> (<name>) fails with <errno>" (an injected failure), "start
    // while another daemon lives", "kill of the ended leftover <pid>", "kill
    // of the other daemon". A loop that spins (makes more calls than any
    // run does) ends the test process with a message.
    std::vector<std::string> events;
    std::deque<WorkerScript> workers;
    // Stop signals sent to the daemon: (fake ms, signal number). One that is
    // due arrives at the next system call, or wakes the wait it falls in; it
    // is taken at once if the mask lets it in (a wait then ends with EINTR),
    // and held pending otherwise.
    std::vector<std::pair<long, int>> signals;
    // What the status tool answers for each link, one entry per run: the
    // third field of its "Interface" line (an empty entry: it prints
    // nothing). A
    // probe beyond these prints nothing and latches a stop (SIGTERM), so a
    // wait that outlives its script ends.
    std::deque<std::string> link1_answers;
    std::deque<std::string> link2_answers;
    // Stop signals that arrive in a sleep: (the n-th wait that sleeps,
    // 1-based; signal number), halfway through it; one the wait lets in cuts
    // it short.
    std::vector<std::pair<int, int>> signals_in_sleep;
    // A stop signal (SIGTERM) that arrives while the n-th status command
    // runs (1-based; 0: never), after it has been started.
    int stop_in_command = 0;
    // Status commands (1-based, in the order they are asked for) that cannot
    // be started: start_child fails with EAGAIN, as when no process can be
    // made, and nothing of the script is used up.
    std::vector<int> spawn_fails;
    // Pipes (1-based, in the order they are asked for: one per status
    // command) that cannot be made, and the errno pipe2 fails with (EMFILE,
    // ENFILE: out of descriptors); recorded as "no pipe <errno>".
    std::vector<std::pair<int, int>> pipe_fails;
    // The watcher's end request written while the n-th status command runs
    // (1-based; 0: never), after it has been started.
    int cancel_in_command = 0;
    // Also record "sleep <ms>" for every wait that sleeps, with the time it
    // was given, and "sleep without timeout" for one given none.
    bool record_sleeps = false;
    // The fake ms at which every cancel eventfd becomes readable (the
    // watcher's tests); -1: only when written.
    long cancel_at_ms = -1;
    bool pidfds = true;
    bool thread_fails = false;
    // The worker a dead daemon left running and noted (at most one, pid
    // 7000): it runs from time 0 (runs_ms: ends by itself then) and ends
    // ends_after_term_ms after a SIGTERM (-1: ignores it); start_fails is
    // not used.
    std::vector<WorkerScript> leftovers;
    // Processes that run the worker's command line but that no daemon noted
    // (a user's, one started by hand), pids 8000 on, run as leftovers do:
    // never to be signalled.
    std::vector<WorkerScript> strangers;
    NoteFault note_fault = NoteFault::none;
    // The first this many reads of the note, and looks at a process's
    // identity, fail for a shortage (ENOMEM, EMFILE).
    int note_read_shortages = 0;
    // Also record "note <daemon pid> <worker pid>" for every write of the
    // note (0: no one).
    bool record_notes = false;
    int identity_shortages = 0;
    // Another daemon holds the claim on the mount namespace until this fake
    // ms (0: none; -1: for ever).
    long other_daemon_ends_ms = 0;
    // No /proc: no process can be named (the claim is still there).
    bool no_proc = false;
    // The first this many opens of the settings fail with EMFILE, as near the descriptor limit; recorded as
    // "no descriptor for <path>".
    int settings_open_fails = 0;
    // Until these fake ms, eventfd fails with EMFILE (recorded "no eventfd")
    // and pthread_create with EAGAIN ("watcher not created"): the machine is
    // short of descriptors or threads for a while.
    long eventfd_fails_until_ms = 0;
    long thread_fails_until_ms = 0;
    // A second event, delivered as injection is (its after_call counted in
    // the same run, so after the first event has had its effect).
    Injection second_injection;
    // How long a status command runs: it prints its answer at once and ends
    // (its output at its end) this long after its start.
    long command_runs_ms = 0;
    // A status command that, after its answer, keeps its output full for
    // this long after its start and then ends (0: none): a read gets all it
    // asks for, up to what a pipe holds, and takes a fake millisecond, the
    // writer keeping pace with the reader.
    long command_floods_ms = 0;
    // A status command's process group is formed as it starts; false: a kill
    // of its group finds none while it runs (a child that is a copy which has
    // not run yet: the build that forks, an emulator).
    bool command_groups = true;
    // The daemon was started with SIGCHLD ignored: the kernel reaps every
    // child the moment it ends; waitpid and waitid then fail with ECHILD and
    // pidfd_open with ESRCH.
    bool sigchld_ignored = false;
    // The worker that ends when the watcher's end request is written: the
    // watcher's explorations have no main thread, so the request comes with
    // the worker's end (0: none).
    int cancel_on_worker_end = 0;
    Injection injection;
    // A SIGTERM arrives as the call that records this event ("<what>", as in
    // events without the time) returns; the first time only.
    std::string stop_after;
    // The watcher the loop created last: its body and argument.
    void* (*watcher_body)(void*) = nullptr;
    void* watcher_argument = nullptr;
};

// A fresh world at fake time 0, with the stop latch and its count cleared,
// no signal blocked or pending and the daemon's handler installed for the
// three stop signals.
World& reset();
// As a starter hands the daemon over: the three stop signals blocked, their
// handlers not yet installed (the default action, which ends the process).
void start_as_exec();
// Blocks the three stop signals in the fake thread, as the watcher's mask
// has them.
void block_stop_signals();
// The event happens now (for an injection before the first call).
void deliver(Event event);
// A stop signal arrives now (held pending if the fake thread blocks it).
void send_signal(int signal_number);
// Seam calls made since reset(), and the name of the one numbered number
// (1-based).
long seam_calls();
const char* seam_call_name(long number);
// The workers started since reset(), in order.
std::vector<WorkerLife> worker_lives();
World& world();
long now_ms();
// Fake descriptors still open (the log socket, kept for the process as the
// daemon keeps it, is not counted).
int open_descriptors();
// Children neither ended-and-reaped nor still to be waited for by design.
int unreaped_children();
// Whether SIGCHLD was caught (a handler installed) when a worker was started
// since reset().
bool child_signal_caught();
// The fake ms of every flock call on the claim since reset(): the looks of a
// daemon that waits for another.
std::vector<long> claim_looks_ms();
// What the note's file holds now.
std::string note_text();

}  // namespace quorlink::fake
