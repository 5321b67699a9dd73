#pragma once

#include <cstddef>

#include <sys/stat.h>

#include "base/process_scan.h"

namespace quorlink::supervisor {

// The one file a daemon writes: root's, mode 0600, in the directory that
// every daemon of the router sees (/run on Debian, /tmp/run on OpenWrt,
// under every mount namespace a service manager gives a unit). The daemon
// holds an flock on it for its whole life, its claim, which the kernel drops
// when the daemon dies; and it writes into it which worker it has started,
// so that a successor ends exactly that process and never another.
constexpr const char note_path[] = "/var/run/quorLinkd.worker";

// What the file holds: the daemon that wrote it and the worker it runs
// (pid 0: none).
struct WorkerNote {
    base::ProcessIdentity daemon;
    base::ProcessIdentity worker;
};

// The file is rewritten whole, in one write at its start, always this long:
// two lines padded with blanks, so that no write leaves a shorter note's
// tail behind and a reader never needs a second read.
constexpr std::size_t note_size = 160;

// "quorLinkd PID START PIDNS\nloadbalance PID START PIDNS\n" ("loadbalance
// none" with no worker), each line padded to half the size. Pure.
void format_note(const WorkerNote& note, char (&out)[note_size]);
// The note in text (length bytes); false for anything else (an empty file,
// one cut short, another program's): nothing is noted then. Pure.
bool parse_note(const char* text, std::size_t length, WorkerNote& note);

// Why the file at the note's path may not be trusted with the claim, or
// nullptr when it may: it must be a regular file with no other name, owned
// by root, that no one but root may write. Pure.
const char* note_file_refusal(const struct stat& file);

}  // namespace quorlink::supervisor
