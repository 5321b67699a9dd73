#include "supervisor/sole_worker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/daemon_log.h"
#include "base/shortage.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "supervisor/worker_argv.h"

namespace quorlink::supervisor {

namespace {

using base::log_notice;
using base::stop_requested;

// The word a worker's command line has after its path: the first option of
// the client form, or the slave form's mode. For the check tool's report
// alone: the daemon goes by the note, never by a command line.
constexpr const char* const worker_first_words[] = {"-r", slave_role_word, nullptr};

// Pauses for a second; false on a stop.
bool pause_unless_stopped(unsigned seconds) {
    base::pause_seconds(seconds);
    return !stop_requested();
}

bool is_due(const timespec& deadline) {
    const timespec left = base::time_left(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// Why a call on the note's file failed, in the log's words (the C library's
// error texts would cost the router build a table of all of them).
const char* failure_text(int error, char* buffer, std::size_t size) {
    switch (error) {
    case ENOENT: return "no such directory";
    case EACCES:
    case EPERM: return "not allowed: the daemon does not run as root";
    case EROFS: return "a read-only file system";
    case ELOOP: return "a symlink";
    case EISDIR: return "a directory";
    case ENOLCK:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return "no locks on that file system";
    default: std::snprintf(buffer, size, "error %d", error); return buffer;
    }
}

// The log's texts name the file in full, as the man page lists them.
constexpr const char claim_refused_line[] = "cannot claim the worker with /var/run/quorLinkd.worker (%s): going on alone";
constexpr const char note_unwritable_line[] = "cannot write the worker's note to /var/run/quorLinkd.worker (%s)";

constexpr bool names_note_path(const char* text) {
    for (; *text != '\0'; ++text) {
        std::size_t i = 0;
        while (note_path[i] != '\0' && text[i] == note_path[i]) ++i;
        if (note_path[i] == '\0') return true;
    }
    return false;
}
static_assert(names_note_path(claim_refused_line) && names_note_path(note_unwritable_line),
              "the log lines name another file than the note's");

void give_up_claim(Claim& claim, const char* why) {
    log_notice(claim_refused_line, why);
    if (claim.fd >= 0) sys::close(claim.fd);
    claim.fd = -1;
    claim.held = false;
    claim.unavailable = true;
}

// Writes the note whole; false when a shortage kept it from being written
// (tried again later). Any other failure is said once, and the note is
// then left as it is.
bool write_note(Claim& claim) {
    if (!claim.held || claim.note_unwritable) return true;
    WorkerNote note{claim.self, claim.leftover.pid > 0 ? claim.leftover : claim.worker};
    char text[note_size];
    format_note(note, text);
    for (;;) {
        const ssize_t written = sys::pwrite(claim.fd, text, sizeof text, 0);
        if (written == static_cast<ssize_t>(sizeof text)) return true;
        const int error = written < 0 ? errno : ENOSPC;
        if (error == EINTR) continue;
        if (base::short_of_resources(error)) return false;
        char buffer[24];
        log_notice(note_unwritable_line, failure_text(error, buffer, sizeof buffer));
        claim.note_unwritable = true;
        return true;
    }
}

// Once the claim is had: what a dead daemon noted, and who this daemon is.
// False on a stop (a shortage is waited out, a second a try).
bool read_note(Claim& claim) {
    while (!claim.note_read) {
        char text[note_size];
        const ssize_t got = sys::pread(claim.fd, text, sizeof text, 0);
        int error = got < 0 ? errno : 0;
        if (error == 0) {
            base::ProcessIdentity self{};
            if (sys::own_identity(self) == 0) {
                claim.self = self;
            } else {
                error = errno;
                if (!base::short_of_resources(error)) {
                    // Without a /proc of its own pid namespace no process can
                    // be named: none is noted, none is ended.
                    char buffer[24];
                    log_notice("cannot name processes by /proc (%s): workers of an ended quorLinkd are not looked for",
                               error == EXDEV ? "it is another pid namespace's" : failure_text(error, buffer, sizeof buffer));
                    claim.self = base::ProcessIdentity{};
                    error = 0;
                }
            }
        }
        if (error == 0) {
            WorkerNote note{};
            // An empty file (a fresh one), or one no daemon wrote: nothing noted.
            if (got > 0 && parse_note(text, static_cast<std::size_t>(got), note)) claim.leftover = note.worker;
            claim.note_read = true;
            break;
        }
        if (error == EINTR) continue;
        if (!base::short_of_resources(error)) {
            char buffer[24];
            give_up_claim(claim, failure_text(error, buffer, sizeof buffer));
            return true;
        }
        if (!pause_unless_stopped(claim_look_seconds)) return false;
    }
    // A pid of another pid namespace names no process here: never signalled.
    if (claim.leftover.pid > 0 &&
        (claim.self.pid == 0 || claim.leftover.pid_namespace != claim.self.pid_namespace))
        claim.leftover = base::ProcessIdentity{};
    // The dead daemon's worker stays noted until it has ended, should this
    // daemon die too.
    write_note(claim);
    return true;
}

// Takes the claim, waiting while another daemon holds it. False on a stop.
bool take_claim(Claim& claim) {
    bool waited = false;
    while (!claim.held && !claim.unavailable) {
        int error = 0;
        if (claim.fd < 0) {
            struct stat file {};
            claim.fd = sys::open_note(note_path, file);
            if (claim.fd < 0) {
                error = errno;
            } else if (const char* refusal = note_file_refusal(file)) {
                give_up_claim(claim, refusal);
                break;
            }
        }
        if (claim.fd >= 0) {
            if (sys::flock(claim.fd, LOCK_EX | LOCK_NB) == 0) {
                claim.held = true;
                break;
            }
            error = errno;
            if (error == EWOULDBLOCK) {
                // Another daemon: it keeps its worker, this one starts
                // nothing while it lives.
                if (!claim.told_of_other) {
                    const pid_t holder = sys::lock_holder(claim.fd);
                    if (holder > 0) {
                        log_notice("another quorLinkd (%u) runs here: waiting for it to end", static_cast<unsigned>(holder));
                    } else {
                        log_notice("another quorLinkd runs here: waiting for it to end");
                    }
                    claim.told_of_other = true;
                }
                waited = true;
                if (!pause_unless_stopped(claim_look_seconds)) return false;
                continue;
            }
        }
        if (error == EINTR) continue;
        if (!base::short_of_resources(error)) {
            char buffer[24];
            give_up_claim(claim, failure_text(error, buffer, sizeof buffer));
            break;
        }
        // Out of descriptors or memory for now: tried again, as everything
        // the daemon needs is.
        if (!pause_unless_stopped(claim_look_seconds)) return false;
    }
    if (waited) log_notice("the other quorLinkd has ended: taking over");
    if (claim.held && !read_note(claim)) return false;
    return true;
}

// 1: the leftover still runs; 0: it has ended (or its pid is another
// process's now); -1: it cannot be told for now (a shortage).
int leftover_runs(const base::ProcessIdentity& leftover) {
    base::ProcessIdentity now{};
    if (sys::process_identity(leftover.pid, now) != 0) return base::short_of_resources(errno) ? -1 : 0;
    return base::same_process(now, leftover) ? 1 : 0;
}

// Finishes the stop of the worker a dead daemon noted, as that daemon would
// have: SIGTERM at once and each second until it has ended. It is signalled
// by a pidfd where it can be: opened before the look that finds the pid
// still to be that very process, it names that process for good. False on
// a stop.
bool end_leftover_worker(Claim& claim) {
    if (claim.leftover.pid == 0) return true;
    const base::ProcessIdentity leftover = claim.leftover;
    const unsigned pid = static_cast<unsigned>(leftover.pid);
    timespec next_signal = sys::monotonic_now();
    timespec next_line{};
    unsigned sent = 0;
    for (;;) {
        const bool due = is_due(next_signal);
        const int pidfd = sys::pidfd_open(leftover.pid);
        const int runs = leftover_runs(leftover);
        if (runs <= 0 && pidfd >= 0) sys::close(pidfd);
        if (runs == 0) break;
        if (runs < 0) {
            // Not to be looked at for now: never taken for its end.
            if (!pause_unless_stopped(leftover_signal_seconds)) return false;
            continue;
        }
        if (due) {
            ++sent;
            if (sent == 1) {
                log_notice("sending SIGTERM to loadbalance(%u) left by an ended quorLinkd", pid);
                next_line = base::deadline_after(leftover_line_seconds);
            } else if (is_due(next_line)) {
                log_notice("still sending SIGTERM to loadbalance(%u) left by an ended quorLinkd: %u so far", pid, sent);
                next_line = base::deadline_after(leftover_line_seconds);
            }
            if (pidfd >= 0) {
                base::send_signal_to_pidfd(pidfd, SIGTERM);
            } else {
                // Without pidfds the pid is all there is; it was that
                // process a moment ago, and only its end and a wrap of the
                // pids could change that.
                sys::kill(leftover.pid, SIGTERM);
            }
            next_signal = base::deadline_after(leftover_signal_seconds);
        }
        // Until the next SIGTERM is due, or the leftover has ended.
        const base::WaitEnd end = base::wait_until(pidfd, -1, next_signal);
        if (pidfd >= 0) sys::close(pidfd);
        if (end == base::WaitEnd::stopped || stop_requested()) return false;
    }
    claim.leftover = base::ProcessIdentity{};
    // Gone: the note names no worker until this daemon starts its own.
    write_note(claim);
    return true;
}

}  // namespace

bool make_way_for_worker(Claim& claim) {
    if (!take_claim(claim)) return false;
    if (!claim.held) return true;
    return end_leftover_worker(claim);
}

void note_worker(Claim& claim, pid_t pid) {
    claim.worker_to_note = 0;
    if (!claim.held || claim.self.pid == 0) return;
    base::ProcessIdentity worker{};
    if (sys::process_identity(pid, worker) != 0) {
        // Ended already (its end is seen at once), or a shortage: tried
        // again a second later.
        if (base::short_of_resources(errno)) claim.worker_to_note = pid;
        return;
    }
    claim.worker = worker;
    if (!write_note(claim)) claim.worker_to_note = pid;
}

void note_worker_ended(Claim& claim) {
    claim.worker_to_note = 0;
    if (claim.worker.pid == 0) return;
    claim.worker = base::ProcessIdentity{};
    // A note that still named it would name no running process: its pid and
    // start time cannot both come again. So one that cannot be written now
    // is left as it is.
    write_note(claim);
}

void release_claim(Claim& claim) {
    if (claim.held) {
        claim.worker = claim.leftover = claim.self = base::ProcessIdentity{};
        write_note(claim);
    }
    if (claim.fd >= 0) sys::close(claim.fd);
    claim = Claim{};
}

bool read_worker_note(WorkerNote& note) {
    const int fd = sys::open(note_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    char text[note_size];
    const ssize_t got = sys::read(fd, text, sizeof text);
    const int error = errno;
    sys::close(fd);
    if (got < 0) {
        errno = error;
        return false;
    }
    if (!parse_note(text, static_cast<std::size_t>(got), note)) note = WorkerNote{};
    return true;
}

pid_t find_claim_holder() {
    const int fd = sys::open(note_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    const pid_t holder = sys::lock_holder(fd);
    sys::close(fd);
    return holder;
}

std::size_t find_workers(base::ProcessSeen* out, std::size_t most) {
    const long found = sys::find_program_runs(worker_path, worker_first_words, 0, out, most);
    return found > 0 ? static_cast<std::size_t>(found) : 0;
}

}  // namespace quorlink::supervisor
