#pragma once

// The decisions of quorLinkd-check, the integrator's look at what the daemon
// would do now: how each settings line is taken, how the program files
// stand, what the exit status says, and how texts are shown. Pure functions;
// check_main.cpp gathers the facts with the daemon's own reader, command-line
// builder and probe.

#include <cstddef>
#include <sys/types.h>

#include "links/startup_wait.h"
#include "settings/settings_file.h"
#include "supervisor/worker_argv.h"

namespace quorlink::check {

// What a settings line is to the daemon.
enum class LineNote {
    blank,                // nothing on it (or blanks only): skipped, not worth a word
    used,                 // the first line of a known key: its value counts
    repeated,             // a known key given again: the first line counts, this one is ignored
    blank_before_equals,  // a known key with a blank (or tab) before "=": no match
    blank_before_key,     // a known key with a blank before it: no match
    byte_order_mark,      // a known key behind a UTF-8 byte-order mark: no match
    unknown_key,          // a key the daemon does not ask for
    quote_before_equals,  // its last double quote stands before the "=", which is cut off with it
    no_equals,            // no "=" at all (a comment, a section header...)
};

struct LineVerdict {
    LineNote note;
    int key;  // the SettingsKey the line is (or was meant to be), or -1
};

// Takes one line as settings_read_line gives it, with seen[k] telling
// whether key k was on an earlier line. Never changes line.
LineVerdict classify_settings_line(const char* line, const bool (&seen)[settings::settings_key_count]);

// Why such a line is ignored, in a few words; "" for blank and used.
const char* line_note_text(LineNote note);

enum class FileState { read, missing, unreadable };

// How a program the daemon runs stands, from stat(2) and access(2).
enum class ProgramState { executable, missing, not_a_file, not_executable };
ProgramState program_state(bool exists, mode_t mode, bool executable);
const char* program_state_text(ProgramState state);

// What the daemon's next start would do, in client mode, from the startup
// wait's own decision after one probe; slave mode asks for no links.
enum class StartVerdict { start_now, wait_for_links, wait_settling_time, no_links_asked };
StartVerdict start_verdict(bool client_mode, links::WaitStep first_step);
const char* start_verdict_text(StartVerdict verdict);

// The exit status: 0 when the daemon can do its job, otherwise the first
// thing, in this order, that stops it.
enum ExitStatus : int {
    exit_ready = 0,
    exit_settings_not_read = 1,  // missing, unreadable, or a line meant for a key does not match
    exit_worker_unusable = 2,    // the worker would end at once, every 3 s
    exit_status_tool_unusable = 3,  // client mode: no names ever, the wait never ends
    exit_links_down = 4,         // client mode: a wanted link has no name, the daemon waits
    exit_settling = 5,           // client mode: one of two links has a name; it starts after the settling time
    exit_interrupted = 130,      // SIGINT, SIGTERM or SIGQUIT ended the check
    exit_usage = 64,
};

// A line that was meant for a key the daemon reads but does not match it
// (a blank before "=" or before the key, a byte-order mark): the setting is
// not what its writer thinks.
bool is_missed_key(LineNote note);

struct CheckFacts {
    FileState settings;
    bool missed_key;  // a line is_missed_key
    bool client_mode;
    ProgramState worker;
    ProgramState status_tool;  // looked at in client mode only
    StartVerdict start;
};
int check_exit_status(const CheckFacts& facts);
// One line for the result: what the status means.
const char* exit_status_text(int status);

// The text in double quotes, with '"', '\\' and every byte outside
// printable ASCII escaped (\", \\, \xHH). Returns what the full text needs;
// out (size > 0) is always terminated, cut to fit.
std::size_t quote_text(const char* text, char* out, std::size_t size);

// One command-line word as a POSIX shell takes it back: bare when it holds
// only safe characters, otherwise in single quotes ('' for an empty one).
std::size_t shell_word(const char* word, char* out, std::size_t size);

// The worker's command line as shell words, the entry that is the password
// text (by address) shown as *** ('' when it is empty, since that is worth
// knowing and gives nothing away). Returns what the full line needs.
std::size_t format_command_line(const supervisor::WorkerArgv& argv, const char* password, char* out,
                                std::size_t size);

// Whether a process's /proc/PID/cmdline (NUL-separated words) is exactly
// this command line.
bool command_line_is(const supervisor::WorkerArgv& argv, const char* cmdline, std::size_t length);

// Whether a /proc/PID/cmdline is a worker the daemon started: its first word
// is the worker path.
bool is_worker_command_line(const char* cmdline, std::size_t length);

}  // namespace quorlink::check
