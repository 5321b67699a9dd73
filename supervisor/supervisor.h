#pragma once

#include <atomic>

#include <sys/types.h>

namespace quorlink::supervisor {

constexpr unsigned poll_interval_seconds = 1;
constexpr unsigned restart_pause_seconds = 3;
constexpr unsigned failed_start_pause_seconds = 1;

// 0 until a stop is requested, then the number of the first stop signal.
// Written only by on_stop_signal; lock-free, so the handler may touch it.
extern std::atomic<int> stop_latch;
static_assert(std::atomic<int>::is_always_lock_free);

// The pid of the current run's worker, or -1 after a failed start. Written by
// the main loop before that run's watcher exists.
extern pid_t worker_pid;

inline bool stop_requested() { return stop_latch.load(std::memory_order_relaxed) != 0; }

void on_stop_signal(int signal_number);

// The daemon itself: returns 0 after an orderly stop and never otherwise.
int run_supervisor();

}  // namespace quorlink::supervisor
