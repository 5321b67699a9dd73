#pragma once

#include <atomic>
#include <csignal>

namespace quorlink::base {

// 0 until a stop is requested, then the number of the first stop signal.
// Written only by on_stop_signal; lock-free, so the handler may touch it.
extern std::atomic<int> stop_latch;
static_assert(std::atomic<int>::is_always_lock_free);

// How many stop signals have been taken, the first one included. The latch
// keeps the first signal's number for the log lines; this count is what
// tells a wait that another signal has come since a given moment.
extern std::atomic<unsigned> stop_signals_taken;
static_assert(std::atomic<unsigned>::is_always_lock_free);

inline bool stop_requested() { return stop_latch.load(std::memory_order_relaxed) != 0; }

inline unsigned stop_signal_count() { return stop_signals_taken.load(); }

// The handler of SIGINT, SIGTERM and SIGQUIT: latches the first of them and
// counts every one.
void on_stop_signal(int signal_number);

// The stop signals, the only ones the daemon handles.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGQUIT};

// Blocks the three stop signals in the calling thread; the mask before is
// stored in previous_mask.
void block_stop_signals(sigset_t& previous_mask);

}  // namespace quorlink::base
