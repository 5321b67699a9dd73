#include "base/stop_latch.h"

#include "base/sys.h"

namespace quorlink::base {

std::atomic<int> stop_latch{0};
std::atomic<unsigned> stop_signals_taken{0};

void on_stop_signal(int signal_number) {
    // In a child not yet exec'd (which shares the daemon's memory) the
    // signal is the child's, and the daemon's latch is left alone.
    if (stop_signal_is_for_child(signal_number)) return;
    // First signal wins: later ones leave the latch as it is. The latch is
    // written before the count, so a wait woken by the count sees the latch
    // set.
    int expected = 0;
    stop_latch.compare_exchange_strong(expected, signal_number);
    stop_signals_taken.fetch_add(1);
}

void block_stop_signals(sigset_t& previous_mask) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : stop_signals) sigaddset(&set, signal_number);
    sys::pthread_sigmask(SIG_BLOCK, &set, &previous_mask);
}

}  // namespace quorlink::base
