#include "links/link_probe.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

#include "base/shortage.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "base/waiting.h"
#include "links/status_answer.h"
#include "links/status_tool.h"

namespace quorlink::links {

void apply_probe_line(char (&slot)[link_name_size], const char* line) {
    char text[probe_line_size];
    std::strncpy(text, line, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    if (char* cr = std::strchr(text, '\r')) *cr = '\0';
    if (char* lf = std::strchr(text, '\n')) *lf = '\0';
    // Longer than an interface name can be: not a name, so no name.
    if (text[0] == '\0' || std::strstr(text, "N/A") != nullptr || std::strlen(text) >= link_name_size) {
        slot[0] = '\0';
        return;
    }
    std::memcpy(slot, text, std::strlen(text) + 1);
}

namespace {

timespec earlier(const timespec& a, const timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? a : b;
    return a.tv_nsec < b.tv_nsec ? a : b;
}

timespec after_milliseconds(long milliseconds) {
    timespec t = base::deadline_after(0);
    t.tv_nsec += milliseconds * 1000 * 1000;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

bool passed(const timespec& deadline) {
    const timespec left = base::time_left(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// How long the first wait for the tool's end lasts, and how often its end
// (without pidfds) or its group's (once the tool has ended with its output
// still held) is looked for: only while the output is quiet.
constexpr long look_again_milliseconds = 100;

// Without an end descriptor (no pidfds and no SIGCHLD handler, as in the
// check tool): look every 10 ms whether the tool has ended. The naps are
// waits like any other, so the cancel request and a stop end them as they
// end a wait on a pidfd.
base::WaitEnd wait_exited_without_pidfd(StatusTool& tool, int cancel_fd, const timespec& deadline,
                                        base::StopRule stop_rule) {
    for (;;) {
        if (tool_has_ended(tool)) return base::WaitEnd::ready;
        if (passed(deadline)) return base::WaitEnd::timed_out;
        const base::WaitEnd end =
            base::wait_until(-1, cancel_fd, earlier(after_milliseconds(10), deadline), stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return end;
    }
}

// Waits for the tool's end on its end descriptor, or by looking without one.
base::WaitEnd wait_exited(StatusTool& tool, int cancel_fd, const timespec& deadline, base::StopRule stop_rule) {
    if (tool.end_fd < 0) return wait_exited_without_pidfd(tool, cancel_fd, deadline, stop_rule);
    for (;;) {
        const base::WaitEnd end = base::wait_until(tool.end_fd, cancel_fd, deadline, stop_rule);
        if (end != base::WaitEnd::ready || end_seen(tool)) return end;
    }
}

// Keeps a copy of what was read for a caller who wants to see the output
// itself (the check tool), up to what fits.
void keep_output(StatusOutput* out, const char* piece, std::size_t count) {
    if (out == nullptr) return;
    const std::size_t room = sizeof out->text - 1 - out->length;
    if (count > room) out->cut = true;
    const std::size_t taken = count < room ? count : room;
    std::memcpy(out->text + out->length, piece, taken);
    out->length += taken;
    out->text[out->length] = '\0';
}

// What one read takes: a few lines of answer fit many times over, and every
// page of a thread's stack that a read reaches stays private dirty memory
// for the daemon's life (both probing threads read here).
constexpr std::size_t read_piece_size = 1024;
// At most this much is read between two waits: each wait looks at the time
// limit, the cancel request and a stop, so a tool (or what it left running)
// that keeps the pipe full cannot hold the probe past any of them.
constexpr std::size_t most_read_between_waits = 4 * read_piece_size;

enum class Drained {
    quiet,  // a read found nothing: the pipe is empty for now
    more,   // most_read_between_waits read; there may be more
    end,    // the output is at its end
};

// Reads what the pipe holds into the filter, read after read, until a read
// finds nothing or most_read_between_waits have been read; the caller then
// goes back to its wait.
Drained drain(int fd, StatusAnswer& filter, StatusOutput* raw) {
    char piece[read_piece_size];
    std::size_t taken = 0;
    while (taken < most_read_between_waits) {
        const ssize_t got = sys::read(fd, piece, sizeof piece);
        if (got > 0) {
            status_answer_feed(filter, piece, static_cast<std::size_t>(got));
            keep_output(raw, piece, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN ? Drained::quiet : Drained::end;
    }
    return Drained::more;
}

enum class Output { ended, tool_ended, ran_out_of_time, abandoned };

// Reads the output to its end, as awk read it, or to the deadline. The end
// may come before that only once the tool itself has ended: when the answer
// is already final, or when no process is left in the tool's group (the
// rest is held by one that left it, which may hold it for ever).
Output read_output(StatusTool& tool, int cancel_fd, StatusAnswer& filter, StatusOutput* raw,
                   const timespec& deadline,
                   base::StopRule stop_rule) {
    // Most tools print a few lines and end at once. Waiting first for the
    // tool's end (its end descriptor; without one, the pipe's hang-up, every
    // writer gone) rather than for its output takes the whole answer in one
    // wake-up, instead of one for each write, one for the output's end and
    // one more for the tool's. A tool with more to say than the pipe holds,
    // or one that takes its time, is read as it writes once this first look
    // has run out.
    if (!tool.ended) {
        open_tool_pidfd(tool);
        const timespec look = earlier(deadline, after_milliseconds(look_again_milliseconds));
        base::WaitEnd first = base::WaitEnd::ready;
        if (tool.end_fd >= 0 && !tool.ended) {
            first = base::wait_until(tool.end_fd, cancel_fd, look, stop_rule);
            if (first == base::WaitEnd::ready && end_seen(tool)) tool.ended = true;
        } else if (!tool.ended) {
            first = base::wait_until_hangup(tool.output, cancel_fd, look, stop_rule);
        }
        if (first == base::WaitEnd::woken || first == base::WaitEnd::stopped) return Output::abandoned;
        if (first == base::WaitEnd::ready && drain(tool.output, filter, raw) == Drained::end) return Output::ended;
        if (first == base::WaitEnd::timed_out && passed(deadline)) return Output::ran_out_of_time;
    }
    for (;;) {
        bool tool_ended = false;
        base::WaitEnd end;
        if (tool.ended) {
            // A line with "Interface" has ended: nothing later changes it.
            if (filter.found) return Output::tool_ended;
            // What the group wrote before it went is in the pipe: it is
            // read to what the pipe holds, with a wait between every
            // most_read_between_waits like any other reading (one that left
            // the group may still be writing).
            if (group_is_empty(tool) && drain(tool.output, filter, raw) != Drained::more) return Output::tool_ended;
            // A process of its group may still answer (printed late by a
            // child the tool left).
            end = base::wait_until(tool.output, cancel_fd,
                                   earlier(deadline, after_milliseconds(look_again_milliseconds)), stop_rule);
            if (end == base::WaitEnd::timed_out && !passed(deadline)) continue;
        } else if (tool.end_fd >= 0) {
            end = base::wait_until_either(tool.output, tool.end_fd, cancel_fd, deadline, stop_rule, tool_ended);
            // Readable for an earlier child: the output is read (there may be
            // none), and the wait begins again.
            if (tool_ended && !end_seen(tool)) tool_ended = false;
        } else {
            end = base::wait_until(tool.output, cancel_fd,
                                   earlier(deadline, after_milliseconds(look_again_milliseconds)), stop_rule);
            if (end == base::WaitEnd::timed_out && !passed(deadline)) {
                open_tool_pidfd(tool);
                if (tool.pidfd < 0) tool_has_ended(tool);
                continue;
            }
        }
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) return Output::abandoned;
        if (end == base::WaitEnd::timed_out) return Output::ran_out_of_time;
        if (tool_ended) {
            tool.ended = true;
        } else if (drain(tool.output, filter, raw) == Drained::end) {
            return Output::ended;
        }
    }
}

enum class Asked { answered, not_started, abandoned };

Asked ask_status_tool(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                      unsigned time_limit_seconds, int cancel_fd, base::StopRule stop_rule, StatusOutput* raw) {
    answer[0] = '\0';
    if (raw != nullptr) *raw = StatusOutput{{0}, 0, false};
    StatusTool tool{};
    const int failed = start_status_tool(path, arguments, stop_rule == base::StopRule::stop_ignored, tool);
    // A tool that cannot be run printed nothing, as under the shell.
    if (failed != 0) return base::short_of_resources(failed) ? Asked::not_started : Asked::answered;
    const timespec deadline = base::deadline_after(time_limit_seconds);

    // Every wait below tests the stop itself, not whether it changed while
    // that wait ran: a stop that landed while the tool was being started,
    // before the first wait, ends the probe just the same.
    StatusAnswer filter;
    status_answer_start(filter);
    const Output output = read_output(tool, cancel_fd, filter, raw, deadline, stop_rule);
    bool answered = output != Output::abandoned;
    if (output == Output::ran_out_of_time) {
        // awk would have printed a record with "Interface" as soon as it
        // ended; one still open when the tool is ended would have been lost.
        if (filter.found) std::strcpy(answer, filter.answer);
    } else if (answered) {
        std::strcpy(answer, status_answer_finish(filter));
    }
    if (output == Output::ended) reap_tool(tool, WNOHANG);
    if (output == Output::ended && !tool.ended) {
        // The output is at its end but the tool has not (or not quite)
        // ended; give it the rest of the time, as pclose waited for the
        // pipeline. The answer counts either way, and the release below
        // ends it if it is still there.
        sys::close(tool.output);
        tool.output = -1;
        open_tool_pidfd(tool);
        base::WaitEnd end = base::WaitEnd::ready;
        if (!tool.ended) end = wait_exited(tool, cancel_fd, deadline, stop_rule);
        if (end == base::WaitEnd::woken || end == base::WaitEnd::stopped) answered = false;
    }
    release_status_tool(tool);
    // Abandoned: the answer is not used.
    if (!answered) {
        answer[0] = '\0';
        return Asked::abandoned;
    }
    return Asked::answered;
}

}  // namespace

bool read_status_answer(const char* path, const char* const arguments[], char (&answer)[probe_line_size],
                        unsigned time_limit_seconds, int cancel_fd, base::StopRule stop_rule,
                        StatusOutput* raw_output) {
    return ask_status_tool(path, arguments, answer, time_limit_seconds, cancel_fd, stop_rule, raw_output) ==
           Asked::answered;
}

bool probe_link_names(LinkNames& names, int cancel_fd, base::StopRule stop_rule) {
    const char* const* const arguments[link_count] = {link1_status_arguments, link2_status_arguments};
    for (std::size_t link = 0; link < link_count; ++link) {
        // After a stop (the main thread's probes) nothing more is asked: the
        // answers would not be used, and a hung status tool would hold the
        // exit up for another time limit. A cancel request is seen by the
        // command's first wait, which gives the command up.
        if (stop_rule == base::StopRule::any_stop_ends && base::stop_requested()) return false;
        char answer[probe_line_size];
        const Asked asked = ask_status_tool(status_tool_path, arguments[link], answer, probe_time_limit_seconds,
                                            cancel_fd, stop_rule, nullptr);
        // Abandoned: so is the pass. Not started: the slot stays as it was.
        if (asked == Asked::abandoned) return false;
        if (asked == Asked::answered) apply_probe_line(names.name[link], answer);
    }
    return true;
}

}  // namespace quorlink::links
