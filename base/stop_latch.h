#pragma once

#include <atomic>
#include <csignal>

namespace quorlink::base {

// 0 until a stop is requested, then the number of the first stop signal.
// Written only by on_stop_signal; lock-free, so the handler may touch it.
extern std::atomic<int> stop_latch;
static_assert(std::atomic<int>::is_always_lock_free);

inline bool stop_requested() { return stop_latch.load(std::memory_order_relaxed) != 0; }

// The handler of SIGINT, SIGTERM and SIGQUIT: latches the first of them.
void on_stop_signal(int signal_number);

// The stop signals, the only ones the daemon handles.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGQUIT};

// Blocks the three stop signals in the calling thread; the mask before is
// stored in previous_mask.
void block_stop_signals(sigset_t& previous_mask);

}  // namespace quorlink::base
