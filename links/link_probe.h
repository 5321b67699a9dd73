#pragma once

#include <cstddef>

#include "base/link_names.h"
#include "base/waiting.h"

namespace quorlink::links {

using base::link_count;
using base::link_name_size;
using base::LinkNames;

// The router's status tool, run directly (no shell, no awk), and what it is
// asked for each link, link 1 first.
constexpr const char status_tool_path[] = "/usr/bin/status";
constexpr const char* const link1_status_arguments[] = {status_tool_path, "-v", "ppp", nullptr};
constexpr const char* const link2_status_arguments[] = {status_tool_path, "-v", "ppp", "2", nullptr};

// At most this many characters of an answer are looked at.
constexpr std::size_t probe_line_size = 128;
// A status tool still running by then is ended.
constexpr unsigned probe_time_limit_seconds = 10;

// Asks the status tool about both links and updates each slot from its
// answer. A tool that cannot be started for want of resources (processes,
// memory, descriptors) leaves its slot as it was. When cancel_fd (if given) becomes readable, or a stop ends
// it under stop_rule, the probe is abandoned: the tool is ended and reaped,
// nothing more is asked, the slots not yet answered stay as they were, and
// false is returned; true when the pass was made to its end. The main
// thread's probes (the startup wait) give up on any latched stop; the
// watcher's ignore stops and end on their cancel request alone.
bool probe_link_names(LinkNames& names, int cancel_fd = -1,
                      base::StopRule stop_rule = base::StopRule::any_stop_ends);

// Decides a slot from the answer (at most probe_line_size - 1 characters,
// possibly with a line end): cut at the first CR, then the first LF; empty,
// containing "N/A" or longer than an interface name can be clears the slot;
// anything else is copied as it is.
void apply_probe_line(char (&slot)[link_name_size], const char* line);

// The start of a status tool's output as it came, for a reader who wants to
// see it (the check tool); the daemon passes none.
struct StatusOutput {
    char text[4096];
    std::size_t length;  // of text, which is always terminated
    bool cut;            // there was more than fits
};

// Runs the program at path with arguments (arguments[0] first, null at the
// end) and filters its standard output as `awk '/Interface/ {print $3}'`
// would (see status_answer.h) into answer (always terminated). It is started
// as every child of the daemon is (base/child_start.h): in a process group
// of its own, with the mask the daemon was given, the stop signals at their
// defaults, and SIGKILL should the calling thread end. A program that is
// missing, not executable or a directory gives an empty answer, as the
// shell's pipeline gave; a script without a "#!" line is run with /bin/sh.
// The output is read to its end within the time limit, which is looked at,
// with the cancel request and a stop, at least every 4 KiB read, so that no
// amount of output holds the probe past them. Once the program
// itself has ended, the answer is final as soon as a record with
// "Interface" has ended, or once no process is left in its process group
// (what still holds the pipe then has left the group and may hold it for
// ever); until then a child it left in its group may still answer. At the
// time limit, a record with "Interface" already ended counts and anything
// else is an empty answer. Returns false when no process or pipe could be
// made (lack of resources), or when the probe was abandoned (cancel_fd
// readable, or a stop under stop_rule, tested at every wait). Whatever
// happens, the program's whole process group is ended, the program reaped,
// and no descriptor is left.
// raw_output, if given, gets the start of the output, as it was read.
bool read_status_answer(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                        unsigned time_limit_seconds = probe_time_limit_seconds, int cancel_fd = -1,
                        base::StopRule stop_rule = base::StopRule::any_stop_ends, StatusOutput* raw_output = nullptr);

}  // namespace quorlink::links
