#pragma once

#include <cstddef>

#include <sys/types.h>

#include "base/process_scan.h"

namespace quorlink::supervisor {

// A daemon claims its mount namespace with an flock on this file: the nsfs
// inode of the namespace, the same for every process in it and another in
// every other one. The kernel drops the lock when the daemon dies, and
// nothing is written anywhere.
constexpr const char claim_path[] = "/proc/self/ns/mnt";
// How often a daemon looks again while another holds the claim, and how
// often a worker left by a dead daemon gets its SIGTERM.
constexpr unsigned claim_look_seconds = 1;
constexpr unsigned leftover_signal_seconds = 1;
// More leftovers than this at once are ended this many at a time.
constexpr std::size_t most_workers_seen = 16;

// The daemon's hold on its mount namespace, for its whole life.
struct Claim {
    int fd = -1;
    bool held = false;
    // No /proc, or a file system without locks: nothing to claim with, and
    // the daemon goes on as it would alone.
    bool unavailable = false;
    bool told_of_other = false;
};

// Before each start: makes sure that this daemon holds the claim (waiting,
// one look a second, while another quorLinkd of this mount namespace holds
// it) and that no worker it did not start runs here (finishing the stop of
// each one a dead daemon left: SIGTERM at once and each second until it has
// ended). Returns false as soon as a stop is latched, at once, touching
// nothing of another daemon's.
bool make_way_for_worker(Claim& claim);

// Lets go of the claim (the daemon's end; the kernel would do it anyway).
void release_claim(Claim& claim);

// For the check tool: the process that holds this mount namespace's claim
// (0: none), and the workers running here, each with its parent: one whose
// parent is the claim holder is that daemon's own, any other is left over.
pid_t find_claim_holder();
std::size_t find_workers(base::ProcessSeen* out, std::size_t most);

}  // namespace quorlink::supervisor
