#pragma once

// The world behind the fake system calls: what the tests script and what
// they read back. Single-threaded: the fake pthread_create records the
// watcher and does not run it (a test runs a watcher's body itself).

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
};

struct World {
    // Every effect worth asserting, in order, each as "<fake ms> <what>":
    // "log <text>", "start <pid>", "start failed", "kill <pid> <signal>",
    // "pidfd signal <pid> <signal>", "reap <pid>", "probe link1|link2",
    // "watcher created|cancel|joined", "signal <n>" (a stop signal delivered).
    std::vector<std::string> events;
    std::deque<WorkerScript> workers;
    // Stop signals sent to the daemon: (fake ms, signal number). One that is
    // due is delivered at the next system call, and ends a wait with EINTR.
    std::vector<std::pair<long, int>> signals;
    // What the status tool answers for each link, one entry per run: the
    // third field of its "Interface" line (an empty entry: it prints
    // nothing). A
    // probe beyond these prints nothing and latches a stop (SIGTERM), so a
    // wait that outlives its script ends.
    std::deque<std::string> link1_answers;
    std::deque<std::string> link2_answers;
    // Stop signals that cut a sleep short: (the n-th wait that sleeps,
    // 1-based; signal number), delivered halfway through it.
    std::vector<std::pair<int, int>> signals_in_sleep;
    // A stop signal (SIGTERM) latched while the n-th status command runs
    // (1-based; 0: never), after it has been started.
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
    // The watcher the loop created last: its body and argument.
    void* (*watcher_body)(void*) = nullptr;
    void* watcher_argument = nullptr;
};

// A fresh world at fake time 0, with the stop latch cleared.
World& reset();
World& world();
long now_ms();
// Fake descriptors still open (the log socket, kept for the process as the
// daemon keeps it, is not counted).
int open_descriptors();
// Children neither ended-and-reaped nor still to be waited for by design.
int unreaped_children();

}  // namespace quorlink::fake
