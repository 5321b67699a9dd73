#pragma once

#include <cstddef>

#include <sys/types.h>

#include "base/process_scan.h"
#include "supervisor/worker_note.h"

namespace quorlink::supervisor {

// How often a daemon looks again while another holds the claim, and how
// often a worker left by a dead daemon gets its SIGTERM (and how often
// something a shortage of descriptors or memory kept from being read is
// tried again).
constexpr unsigned claim_look_seconds = 1;
constexpr unsigned leftover_signal_seconds = 1;
// While a leftover goes on ignoring its SIGTERMs, one line this often says
// how many it has had: a router's log ring is small.
constexpr unsigned leftover_line_seconds = 60;

// The daemon's hold on the router's one worker, for its whole life (see
// worker_note.h).
struct Claim {
    int fd = -1;
    bool held = false;
    // The claim cannot be had (no such directory, a file there that is not
    // root's own, not run as root, no locks): said once, and the daemon goes
    // on as it would alone.
    bool unavailable = false;
    bool told_of_other = false;
    // The note was read once the claim was had: what a dead daemon left.
    bool note_read = false;
    // This process as /proc names it (pid 0: /proc cannot name processes
    // here, said once; then no worker is noted and none is ended).
    base::ProcessIdentity self;
    // The worker a dead daemon noted, until it has ended; then this daemon's
    // own, while it runs.
    base::ProcessIdentity leftover;
    base::ProcessIdentity worker;
    // The worker started could not be looked at for a shortage: tried again
    // each second while it runs.
    pid_t worker_to_note = 0;
    bool note_unwritable = false;
};

// Before each start: makes sure that this daemon holds the claim (waiting,
// one look a second, while another quorLinkd holds it) and that the worker a
// dead daemon noted has ended (finishing its stop: SIGTERM at once and each
// second until it has ended). Returns false as soon as a stop is latched,
// at once, touching nothing of another daemon's.
bool make_way_for_worker(Claim& claim);

// Notes the worker just started (pid), or the end of the one noted. A
// worker that cannot be looked at for now is left in worker_to_note, and
// note_worker is called again (with that pid) a second later.
void note_worker(Claim& claim, pid_t pid);
void note_worker_ended(Claim& claim);

// Lets go of the claim (the daemon's end; the kernel would do it anyway),
// leaving a note that names no one.
void release_claim(Claim& claim);

// For the check tool: the note as it is now (false: none can be read, errno
// says why), the process that holds the claim (0: none), and the workers
// running in this mount namespace by their command lines.
bool read_worker_note(WorkerNote& note);
pid_t find_claim_holder();
std::size_t find_workers(base::ProcessSeen* out, std::size_t most);

}  // namespace quorlink::supervisor
