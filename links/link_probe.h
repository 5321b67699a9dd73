#pragma once

#include <cstddef>

#include "base/link_names.h"
#include "base/waiting.h"

namespace quorlink::links {

using base::link_count;
using base::link_name_size;
using base::LinkNames;

// Asked through the system shell, link 1 first.
constexpr const char link1_status_command[] = "/usr/bin/status -v ppp | awk '/Interface/ {print $3}'";
constexpr const char link2_status_command[] = "/usr/bin/status -v ppp 2 | awk '/Interface/ {print $3}'";

// At most this many characters of a command's output are looked at.
constexpr std::size_t probe_line_size = 128;
// A command that has not given its first line and ended by then is ended.
constexpr unsigned probe_time_limit_seconds = 10;

// Runs both status commands and updates each slot from its answer. A command
// that cannot be started leaves its slot as it was. When cancel_fd (if
// given) becomes readable, or a stop ends it under stop_rule, the probe is
// abandoned: the command is ended and reaped, no further command is run, the
// slots not yet answered stay as they were, and false is returned; true
// when the pass was made to its end. The main thread's probes (the startup
// wait) give up on any latched stop; the watcher's ignore stops and end on
// their cancel request alone.
bool probe_link_names(LinkNames& names, int cancel_fd = -1,
                      base::StopRule stop_rule = base::StopRule::any_stop_ends);

// Decides a slot from the text a command printed (its first line, at most
// probe_line_size - 1 characters, possibly without a line end): cut at the
// first CR, then the first LF; empty, containing "N/A" or longer than an
// interface name can be clears the slot; anything else is copied as it is.
void apply_probe_line(char (&slot)[link_name_size], const char* line);

// Runs one command through "/bin/sh -c" and reads its output into line
// (always terminated) until the first LF, a full buffer or the end of the
// output; the text may run past the first line end, so callers cut at it.
// A command that has not given its line within the time limit counts as
// having printed nothing. Returns false when the command could not be
// started, or when the probe was abandoned (cancel_fd readable, or a stop
// under stop_rule, tested at every wait, so that a stop latched at any moment
// of the probe counts, with or without pidfds). Whatever happens, the
// command's whole process group is ended and the shell reaped, and no
// descriptor is left behind.
bool read_command_first_line(const char* command, char (&line)[probe_line_size],
                             unsigned time_limit_seconds = probe_time_limit_seconds, int cancel_fd = -1,
                             base::StopRule stop_rule = base::StopRule::any_stop_ends);

}  // namespace quorlink::links
