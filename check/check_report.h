#pragma once

// The decisions of quorLinkd-check, the integrator's look at what the daemon
// would do now: how each settings line is taken, what the exit status says,
// and how texts are shown (how the program files stand is program_judge.h's).
// Pure functions; check_main.cpp gathers the facts with the daemon's own
// reader, command-line builder and probe.

#include <cstddef>
#include <sys/types.h>

#include "check/program_judge.h"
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
    near_miss,            // one letter from a known key (left out, added, swapped, changed): no match
    commented_out,        // a known key behind "#" or ";": skipped, as its writer most likely meant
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

// Whether the text before "=" of an ignored line may be shown: only when it
// is plainly meant as a key name. Anything else (a key no one has heard of, a
// piece of a quoted value that ran onto the next line) may be part of a
// password.
bool line_key_may_be_shown(LineNote note);

// The known key that key is one slip away from (a letter left out, added or
// changed, two neighbours swapped; ASCII case ignored, as the daemon ignores
// it), or -1. A key the daemon reads is no near miss.
int near_miss_key(const char* key);

// Whether a settings line (as read, before any cut) holds a CR with more text
// after it than a line end: the daemon reads the line only up to that CR.
bool has_cr_inside(const char* line);

// Whether a line's value opens a double quote that the line (up to its
// first CR) does not close: the daemon cuts the line at that quote, so the
// value is empty. A quoted value that ran onto the next line reads so.
bool has_unclosed_quote(const char* line);

// unreadable_here: run as a user who may not read it, while the daemon (root)
// may: the check cannot tell what the daemon reads. not_regular: a FIFO, a
// directory, a device...: the daemon does not read it, as if it were missing.
enum class FileState { read, missing, unreadable, unreadable_here, not_regular };

// Larger than a settings file of nine keys could ever need to be; such a file
// is named with its size. Its ignored lines are listed as any file's are: the
// first most_lines_listed of them, the rest counted.
constexpr long long settings_size_meant_bytes = 1024 * 1024;
// At most this many ignored lines are listed; the rest are counted.
constexpr unsigned most_lines_listed = 40;

// What a settings path that is not a regular file is, from stat(2)'s mode.
const char* file_kind_text(mode_t mode);

// What the daemon's next start would do, in client mode, from the startup
// wait's own decision after one probe; slave mode asks for no links.
// A start that comes now with a worker that cannot be run is tried now and
// every 3 s, and ends at once each time.
enum class StartVerdict { start_now, wait_for_links, wait_settling_time, no_links_asked, tries_fail };
StartVerdict start_verdict(bool client_mode, links::WaitStep first_step, bool worker_runs);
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
    exit_not_as_root = 6,        // the check may not read the settings the daemon (root) reads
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
    bool oversized;  // the settings file is larger than settings_size_meant_bytes
};
int check_exit_status(const CheckFacts& facts);
// One line for the result: what the status means.
const char* exit_status_text(int status);

// The text in double quotes, with '"', '\\' and every byte outside
// printable ASCII escaped (\", \\, \xHH). Returns what the full text needs;
// out (size > 0) is always terminated, cut to fit.
std::size_t quote_text(const char* text, char* out, std::size_t size);
// The same for length bytes, which may hold NULs (a status tool's output).
std::size_t quote_bytes(const char* bytes, std::size_t length, char* out, std::size_t size);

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

// Where in a /proc/PID/cmdline the worker's own command line begins (at the
// worker path), or -1 when it is no worker, by the daemon's own rule
// (base::command_line_runs). A worker that is a script shows its
// interpreter first: "/bin/sh /opt/quorLink/bin/loadbalance slave 0" for
// "#!/bin/sh", one more word for "#!/bin/sh -e", "sh ..." for a script
// without "#!" that the daemon ran with /bin/sh; the worker path counts only
// when the first word of one of its two forms follows it.
long worker_command_line_start(const char* cmdline, std::size_t length);
bool is_worker_command_line(const char* cmdline, std::size_t length);

// What the daemon does about a worker that runs with this command line (from
// the worker path on), given the settings and the names the links have now
// (in settings.link_names). Its watcher compares the names the worker was
// started with (its "+NAME" words) with the current ones as the watcher
// does: ignoring case, and a link without a name is no change.
enum class RunningVerdict {
    same,           // exactly the command line the daemon would build now
    kept,           // only a link's name differs in case, or a link is down now: no restart
    restarted,      // a link in use has another name now: the watcher ends it within a second
    other_settings, // built from other settings: it runs until the daemon is restarted
};
RunningVerdict running_verdict(const settings::DaemonSettings& settings, const char* cmdline, std::size_t length);
const char* running_verdict_text(RunningVerdict verdict);

// What the daemons do about a worker that runs: the one a dead daemon noted
// (no daemon holds the claim: the next one ends it first), and one no daemon
// noted (started by hand, or by another program: no daemon can know it, so
// it runs beside the daemon's own, noted_worker when there is one).
std::size_t describe_leftover_worker(char* out, std::size_t size);
std::size_t describe_unnoted_worker(pid_t claim_holder, pid_t noted_worker, char* out, std::size_t size);

}  // namespace quorlink::check
