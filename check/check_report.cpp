/*
 * Judges settings lines, start conditions and worker command lines with the daemon's own
 * splitting, matching and argv-building functions, then maps the verdicts to fixed texts and exit
 * statuses. A settings line goes to an exact key lookup first; the looser lookups behind it only
 * explain why that one failed. A running worker's command line is compared word by word with ones
 * rebuilt from the settings. Quoted texts and shell words go through one bounded appender, which
 * keeps counting once its buffer is full. Nothing here keeps state between calls: the caller
 * passes in what must carry over, such as the keys already seen.
 */
#include "check/check_report.h"

#include "supervisor/worker_note.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/process_scan.h"
#include "links/link_watcher.h"

namespace quorlink::check {

namespace {

using settings::settings_key_count;
using settings::settings_key_names;

// The index returned is also the index into the caller's seen array. The whole text must match, so
// a single blank or stray byte around the key gives -1.
int known_key(const char* key) {
    for (unsigned k = 0; k < settings_key_count; ++k) {
        if (base::ascii_equal_ignoring_case(key, settings_key_names[k])) return static_cast<int>(k);
    }
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One slip apart, ASCII case ignored: a letter changed, two neighbours
// swapped, or one letter more in one of them.
bool one_slip_apart(const char* a, const char* b) {
    const std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la == lb) {
        // la is no valid index and stands for "no difference yet". Equal texts leave count at 0
        // and give false: a text is not one slip from itself.
        std::size_t first = la, count = 0;
        for (std::size_t i = 0; i < la; ++i) {
            if (lower(a[i]) == lower(b[i])) continue;
            if (count++ == 0) first = i;
        }
        if (count == 1) return true;
        // "prot" and "port" differ at 1 and 2, so first is 1 and the two letters match crosswise.
        // With a count of exactly 2, a crosswise match at first means that the second difference
        // is the one right beside it.
        return count == 2 && first + 1 < la && lower(a[first]) == lower(b[first + 1]) &&
               lower(a[first + 1]) == lower(b[first]);
    }
    const char* longer = la > lb ? a : b;
    const char* shorter = la > lb ? b : a;
    // The lengths are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    if ((la > lb ? la - lb : lb - la) != 1) return false;
    // Skips the common start; from there the shorter text must equal the longer one moved by one.
    // For "port" and "poort" i stops at 2, then "rt" is compared from index 3 on. An extra letter
    // at the very end leaves nothing to compare and gives true.
    std::size_t i = 0;
    while (shorter[i] != '\0' && lower(shorter[i]) == lower(longer[i])) ++i;
    for (; shorter[i] != '\0'; ++i) {
        if (lower(shorter[i]) != lower(longer[i + 1])) return false;
    }
    return true;
}

// Appends to a terminated buffer, cutting at its end; counts what the whole
// text needs.
struct Out {
    char* text;
    // At least 1, since size - 1 is the place of the last possible terminator and would wrap at 0.
    std::size_t size;
    // Without the terminator. It doubles as the write position while text still fits, and may grow
    // past size.
    std::size_t needed;
};

// With size 8 and needed 5, a piece of 4 bytes has room for 2: those are copied, needed becomes 9
// and the terminator goes to index 7.
void put(Out& out, const char* piece, std::size_t length) {
    // Without this test, room would wrap once needed is past size - 1, and memcpy would write
    // beyond the buffer.
    if (out.needed + 1 < out.size) {
        const std::size_t room = out.size - 1 - out.needed;
        std::memcpy(out.text + out.needed, piece, length < room ? length : room);
    }
    out.needed += length;
    const std::size_t end = out.needed < out.size - 1 ? out.needed : out.size - 1;
    out.text[end] = '\0';
}

void put(Out& out, const char* piece) { put(out, piece, std::strlen(piece)); }

}  // namespace

// The order of the tests decides the note, since several can be true of one line. The key index is
// -1 for notes that point to no known key.
LineVerdict classify_settings_line(const char* line, const bool (&seen)[settings_key_count]) {
    // The daemon's own rule, on a copy: it cuts the line in place.
    char copy[settings::settings_line_buffer_size];
    std::snprintf(copy, sizeof copy, "%s", line);
    const char* value = settings::split_settings_line(copy);
    if (value == nullptr) {
        // copy now holds the line up to its CR, LF or last quote.
        char whole[settings::settings_line_buffer_size];
        // The split has already shortened copy, so the reason must be looked for in a fresh copy
        // of the line.
        std::snprintf(whole, sizeof whole, "%s", line);
        whole[std::strcspn(whole, "\r\n")] = '\0';
        const char* p = whole;
        while (is_blank(*p)) ++p;
        if (*p == '\0') return {LineNote::blank, -1};
        // whole ends at the first CR or LF but keeps its quotes. An "=" still found here was
        // therefore lost to the cut at the last quote; an "=" behind a CR counts as none.
        return {std::strchr(whole, '=') != nullptr ? LineNote::quote_before_equals : LineNote::no_equals, -1};
    }
    const int key = known_key(copy);
    // seen is only read here. The caller has to mark the key after a used line, or a second one
    // would be called used as well.
    if (key >= 0) return {seen[key] ? LineNote::repeated : LineNote::used, key};

    // Not a key the daemon asks for: say so, or say what keeps a known one
    // from matching.
    const char* start = copy;
    bool bom = false;
    if (std::strncmp(start, "\xEF\xBB\xBF", 3) == 0) {
        bom = true;
        start += 3;
    }
    // Looked for behind the byte-order mark, so a line with both still leads to its key.
    bool leading = false;
    while (is_blank(*start)) {
        leading = true;
        ++start;
    }
    char trimmed[settings::settings_line_buffer_size];
    std::snprintf(trimmed, sizeof trimmed, "%s", start);
    std::size_t length = std::strlen(trimmed);
    while (length > 0 && is_blank(trimmed[length - 1])) trimmed[--length] = '\0';
    const int meant = known_key(trimmed);
    // Even without mark and blanks this is no known key, so what is left is a commented key, a
    // slip or something foreign.
    if (meant < 0) {
        if (trimmed[0] == '#' || trimmed[0] == ';') {
            const char* rest = trimmed + 1;
            while (is_blank(*rest)) ++rest;
            // Must come before the near-miss test: "#" directly before a key is also that key with
            // one letter more, and would be reported as a slip. Only one marker is skipped, so
            // "##" before a key is not taken as commented out.
            const int commented = known_key(rest);
            if (commented >= 0) return {LineNote::commented_out, commented};
        }
        // Works on the trimmed text, so a misspelled key is recognised even with blanks around it.
        const int near = near_miss_key(trimmed);
        if (near >= 0) return {LineNote::near_miss, near};
        return {LineNote::unknown_key, -1};
    }
    // The key matches only after trimming, so a mark, a leading blank or a trailing blank was in
    // the way. Only the first of them in this order is reported; with no mark and no leading
    // blank, the blank must stand before "=".
    if (bom) return {LineNote::byte_order_mark, meant};
    if (leading) return {LineNote::blank_before_key, meant};
    return {LineNote::blank_before_equals, meant};
}

const char* line_note_text(LineNote note) {
    switch (note) {
    case LineNote::blank:
    case LineNote::used:
        return "";
    case LineNote::repeated:
        return "the key is given again: the first line counts";
    case LineNote::blank_before_equals:
        return "a blank before \"=\": the key does not match";
    case LineNote::blank_before_key:
        return "a blank before the key: it does not match";
    case LineNote::byte_order_mark:
        return "a byte-order mark (BOM) before the key: it does not match; save the file without one";
    case LineNote::unknown_key:
        return "not a key the daemon reads";
    case LineNote::quote_before_equals:
        return "its last double quote stands before \"=\", so the line is cut there";
    case LineNote::no_equals:
        return "no \"=\" (there are no comments or sections; such lines are skipped)";
    case LineNote::near_miss:
        return "not a key the daemon reads, one letter away from one it reads";
    case LineNote::commented_out:
        return "a key with \"#\" or \";\" before it: the file has no comments, but no key matches this "
               "line, so it is skipped, as if it were commented out";
    }
    return "";
}

// True for the notes that come with a known key's index, except used. A new note that is added to
// neither group ends at the final false, so its text stays hidden.
bool line_key_may_be_shown(LineNote note) {
    switch (note) {
    case LineNote::repeated:
    case LineNote::blank_before_equals:
    case LineNote::blank_before_key:
    case LineNote::byte_order_mark:
    case LineNote::near_miss:
    case LineNote::commented_out:
        return true;
    case LineNote::blank:
    case LineNote::used:
    case LineNote::unknown_key:
    case LineNote::quote_before_equals:
    case LineNote::no_equals:
        break;
    }
    return false;
}

int near_miss_key(const char* key) {
    // Needed in case two known keys are one slip apart: a correct key must not be reported as a
    // misspelling of the other. If several keys are equally near, the first in the table is
    // returned.
    if (known_key(key) >= 0) return -1;
    for (unsigned k = 0; k < settings_key_count; ++k) {
        if (one_slip_apart(key, settings_key_names[k])) return static_cast<int>(k);
    }
    return -1;
}

bool has_cr_inside(const char* line) {
    const char* cr = std::strchr(line, '\r');
    // Only the first CR is looked at. "k=a\r\n" gives false and "k=a\rb\n" true; cr[2] is read
    // only when cr[1] is a line feed, so the test never reads past the terminator.
    return cr != nullptr && cr[1] != '\0' && !(cr[1] == '\n' && cr[2] == '\0');
}

bool has_unclosed_quote(const char* line) {
    const std::size_t end = std::strcspn(line, "\r\n");
    const char* equals = static_cast<const char*>(std::memchr(line, '=', end));
    // Only a quote directly behind "=" counts as opening; with a blank between them the answer is
    // false.
    if (equals == nullptr || equals[1] != '"') return false;
    // The opening quote lies before end, so the length cannot wrap. For k="ab end is 5 and the
    // value's text begins at 3, which leaves 2 bytes to search; no quote is in them, so the answer
    // is true.
    return std::memchr(equals + 2, '"', end - static_cast<std::size_t>(equals + 2 - line)) == nullptr;
}

// Meant for modes already known not to be a regular file's: one of those would get the last text
// too.
const char* file_kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// first_step is ignored in slave mode. In client mode a wait hides a worker that cannot be run,
// because no start is tried until the wait is over.
StartVerdict start_verdict(bool client_mode, links::WaitStep first_step, bool worker_runs) {
    if (!client_mode) return worker_runs ? StartVerdict::no_links_asked : StartVerdict::tries_fail;
    switch (first_step) {
    case links::WaitStep::done:
        return worker_runs ? StartVerdict::start_now : StartVerdict::tries_fail;
    case links::WaitStep::short_pause:
        return StartVerdict::wait_for_links;
    case links::WaitStep::long_pause:
        return StartVerdict::wait_settling_time;
    }
    return StartVerdict::wait_for_links;
}

const char* start_verdict_text(StartVerdict verdict) {
    switch (verdict) {
    case StartVerdict::start_now:
        return "now: every link in use has a name";
    case StartVerdict::wait_for_links:
        return "wait: a link in use has no name; the daemon asks again every second, without limit";
    case StartVerdict::wait_settling_time:
        return "wait for the settling time: one of the two links has a name; the daemon waits three times "
               "5 s for the other, then starts with what it has";
    case StartVerdict::no_links_asked:
        return "now: slave mode asks for no links";
    case StartVerdict::tries_fail:
        return "tried now, and fails: the worker cannot be run (see above); each try ends at once, and the daemon "
               "tries again every 3 s";
    }
    return "";
}

// repeated and commented_out stay out: a repeated key already has its value from an earlier line,
// and a commented one was most likely meant to be skipped.
bool is_missed_key(LineNote note) {
    return note == LineNote::blank_before_equals || note == LineNote::blank_before_key ||
           note == LineNote::byte_order_mark || note == LineNote::near_miss;
}

int check_exit_status(const CheckFacts& facts) {
    // Must stand before the next test, which would take this state for settings that the daemon
    // cannot read either.
    if (facts.settings == FileState::unreadable_here) return exit_not_as_root;
    if (facts.settings != FileState::read || facts.missed_key || facts.oversized) return exit_settings_not_read;
    if (!program_runs(facts.worker)) return exit_worker_unusable;
    // Slave mode ends here, before status_tool and start are looked at, as it depends on neither.
    if (!facts.client_mode) return exit_ready;
    if (!program_runs(facts.status_tool)) return exit_status_tool_unusable;
    switch (facts.start) {
    case StartVerdict::wait_for_links:
        return exit_links_down;
    case StartVerdict::wait_settling_time:
        return exit_settling;
    case StartVerdict::start_now:
    case StartVerdict::no_links_asked:
    // start_verdict gives this only for a worker that cannot be run, which the worker test above
    // has already answered when both facts agree.
    case StartVerdict::tries_fail:
        break;
    }
    return exit_ready;
}

const char* exit_status_text(int status) {
    // Takes a plain int, so a status outside the list is possible and gets the empty text.
    switch (status) {
    case exit_ready:
        return "the daemon can start the worker";
    case exit_settings_not_read:
        return "the settings are not read as meant (no file, not a regular file, a key that does not match, or "
               "a file far too large): see the settings lines above";
    case exit_worker_unusable:
        return "the worker cannot be run: it would end at once, again every 3 s";
    case exit_status_tool_unusable:
        return "the status tool cannot be run: the daemon would wait for interfaces for ever";
    case exit_links_down:
        return "a link in use has no name: the daemon waits for it";
    case exit_settling:
        return "only one of the two links has a name: the daemon starts after the settling time, with that one";
    case exit_not_as_root:
        return "this user may not read the settings, the daemon (root) may: run the check as root to see what "
               "the daemon reads";
    case exit_interrupted:
        return "interrupted";
    case exit_usage:
        return "usage";
    }
    return "";
}

std::size_t quote_text(const char* text, char* out, std::size_t size) {
    return quote_bytes(text, std::strlen(text), out, size);
}

std::size_t quote_bytes(const char* bytes, std::size_t length, char* out, std::size_t size) {
    Out o{out, size, 0};
    out[0] = '\0';
    put(o, "\"");
    // Unsigned, so that a byte from 0x80 up prints as two hex digits; a negative char would be
    // widened to int and print as eight.
    const unsigned char* end = reinterpret_cast<const unsigned char*>(bytes) + length;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); p < end; ++p) {
        // Room for the longest piece, such as \x09 for a tab: four characters and the terminator.
        char piece[5];
        if (*p == '"' || *p == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(*p);
            piece[2] = '\0';
        } else if (*p < 0x20 || *p > 0x7e) {
            std::snprintf(piece, sizeof piece, "\\x%02x", *p);
        } else {
            piece[0] = static_cast<char>(*p);
            piece[1] = '\0';
        }
        put(o, piece);
    }
    put(o, "\"");
    // Counts both outer quotes and the backslashes: the three bytes a"b need 6.
    return o.needed;
}

std::size_t shell_word(const char* word, char* out, std::size_t size) {
    Out o{out, size, 0};
    out[0] = '\0';
    // An empty word must be quoted, or it would vanish from the line and shift the words behind
    // it.
    bool safe = word[0] != '\0';
    for (const char* p = word; *p != '\0' && safe; ++p) {
        const char c = *p;
        safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("+-./:_=@,%", c) != nullptr;
    }
    if (safe) {
        put(o, word);
        return o.needed;
    }
    put(o, "'");
    for (const char* p = word; *p != '\0'; ++p) {
        // Nothing can be escaped inside single quotes, so each quote mark closes the quoting, adds
        // an escaped one and opens it again: it's becomes 'it'\''s', 9 bytes.
        if (*p == '\'')
            put(o, "'\\''");
        else
            put(o, p, 1);
    }
    put(o, "'");
    return o.needed;
}

std::size_t format_command_line(const supervisor::WorkerArgv& argv, const char* password, char* out,
                                std::size_t size) {
    Out o{out, size, 0};
    out[0] = '\0';
    for (std::size_t i = 0; i < argv.count; ++i) {
        if (i > 0) put(o, " ");
        const char* entry = argv.entry[i];
        // Compares addresses, so another entry with the same text is still shown. password must be
        // the very pointer held in argv; the entry would not be masked if a copy were passed.
        if (entry == password) {
            put(o, entry[0] == '\0' ? "''" : "***");
            continue;
        }
        // The words are settings texts at most a line long; the rest of the
        // room is the whole line's.
        char word[4 * settings::settings_line_buffer_size];
        // A quote mark grows to four bytes, so a text that fills a line buffer of n bytes, n - 1
        // characters, needs at most 4(n - 1) + 2 and a terminator, which fits. For a longer entry
        // needed exceeds the buffer, so only the part really in word is passed on.
        const std::size_t needed = shell_word(entry, word, sizeof word);
        put(o, word, needed < sizeof word ? needed : sizeof word - 1);
    }
    return o.needed;
}

bool command_line_is(const supervisor::WorkerArgv& argv, const char* cmdline, std::size_t length) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < argv.count; ++i) {
        const std::size_t word = std::strlen(argv.entry[i]) + 1;  // with its NUL
        // The length is tested first to keep memcmp inside cmdline. Comparing the NUL as well
        // keeps "ab" from matching the start of "abc".
        if (at + word > length || std::memcmp(cmdline + at, argv.entry[i], word) != 0) return false;
        at += word;
    }
    // Words left over behind the expected ones make it a different command line.
    return at == length;
}

namespace {

// Whether the word (with its NUL) at "at" is text.
bool word_is(const char* cmdline, std::size_t length, std::size_t at, const char* text) {
    const std::size_t word = std::strlen(text) + 1;
    return at + word <= length && std::memcmp(cmdline + at, text, word) == 0;
}

// Moves on by at least one byte, even over an empty word, so the loops that use it end. A last
// word without a NUL leads to length.
std::size_t next_word(const char* cmdline, std::size_t length, std::size_t at) {
    const void* nul = std::memchr(cmdline + at, '\0', length - at);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - cmdline) + 1 : length;
}

}  // namespace

long worker_command_line_start(const char* cmdline, std::size_t length) {
    // The daemon's own rule for what is a worker; then where its path stands.
    const char* const first_words[] = {"-r", supervisor::slave_role_word, nullptr};
    if (!base::command_line_runs(cmdline, length, supervisor::worker_path, first_words)) return -1;
    // For "/bin/sh", the worker path and "slave", the first word is not the path; next_word gives
    // 8, where the path stands, and 8 is returned.
    std::size_t at = 0;
    while (at < length && !word_is(cmdline, length, at, supervisor::worker_path)) at = next_word(cmdline, length, at);
    return at < length ? static_cast<long>(at) : -1;
}

bool is_worker_command_line(const char* cmdline, std::size_t length) {
    return worker_command_line_start(cmdline, length) >= 0;
}

// cmdline must begin at the worker path, since words are counted from there, and its last word
// must end in a NUL, since names in it are read as strings.
RunningVerdict running_verdict(const settings::DaemonSettings& settings, const char* cmdline, std::size_t length) {
    supervisor::WorkerArgv argv;
    supervisor::build_worker_argv(settings, argv);
    if (command_line_is(argv, cmdline, length)) return RunningVerdict::same;
    // The name readings below are for client mode; in slave mode any difference is put down to the
    // settings.
    if (!settings::is_client_mode(settings)) return RunningVerdict::other_settings;

    // The names it was started with are its "+NAME" words behind the fixed
    // ones; which link each belongs to follows from the use flags, so each
    // way of reading them is tried against the whole command line.
    const char* plus[base::link_count] = {};
    std::size_t plus_count = 0;
    std::size_t at = 0;
    for (std::size_t word = 0; at < length; ++word) {
        // Words among the fixed entries are passed over even if they begin with "+", so a settings
        // value is not taken for a name. The pointers lead into cmdline, nothing is copied.
        if (word >= supervisor::client_fixed_entries && cmdline[at] == '+' && plus_count < base::link_count)
            plus[plus_count++] = cmdline + at + 1;
        at = next_word(cmdline, length, at);
    }
    const char* const none = "";
    // One row is one guess at which link had which name; an empty text means that the link had
    // none.
    const char* readings[3][base::link_count] = {{none, none}, {none, none}, {none, none}};
    std::size_t reading_count = 0;
    if (plus_count == 0) {
        reading_count = 1;
    } else if (plus_count == 1) {
        readings[0][0] = plus[0];
        readings[1][1] = plus[0];
        reading_count = 2;
    } else {
        // Two names are taken in link order only; one name is tried for each link in turn.
        readings[0][0] = plus[0];
        readings[0][1] = plus[1];
        reading_count = 1;
    }
    // With both links in use and one name passed, either link may have had
    // it; the reading closer to the names the links have now is taken.
    settings::DaemonSettings started = settings;
    bool matched = false;
    RunningVerdict verdict = RunningVerdict::other_settings;
    // More than the links can differ in, so the first reading that matches is taken.
    unsigned best_differences = base::link_count + 1;
    for (std::size_t r = 0; r < reading_count; ++r) {
        settings::DaemonSettings reading = settings;
        bool fits = true;
        unsigned differences = 0;
        for (std::size_t link = 0; link < base::link_count; ++link) {
            const std::size_t name_length = std::strlen(readings[r][link]);
            fits = fits && name_length < sizeof reading.link_names.name[link];
            // A name too long for its field cannot be tried, and copying it would overrun the
            // field.
            if (!fits) break;
            std::memcpy(reading.link_names.name[link], readings[r][link], name_length + 1);
            // With eth0 and wlan0 now and "+wlan0" passed, giving the name to the first link
            // differs in both, giving it to the second in one. If both rebuild the same command
            // line, the second reading wins; on a tie the earlier one stays.
            if (!base::ascii_equal_ignoring_case(readings[r][link], settings.link_names.name[link])) ++differences;
        }
        if (!fits) continue;
        supervisor::build_worker_argv(reading, argv);
        if (!command_line_is(argv, cmdline, length) || differences >= best_differences) continue;
        matched = true;
        best_differences = differences;
        started = reading;
    }
    // No reading rebuilt the command line, so something other than the names differs. Past this
    // point the names alone explain the difference.
    if (!matched) return verdict;
    // The watcher's own comparison, with the names of that run.
    return links::changed_link(started, settings.link_names) >= 0 ? RunningVerdict::restarted : RunningVerdict::kept;
}

std::size_t describe_leftover_worker(char* out, std::size_t size) {
    const int n = std::snprintf(out, size,
                                "no quorLinkd runs here (it was noted in %s by an ended quorLinkd): a quorLinkd "
                                "started now ends it first (SIGTERM at once and each second until it has ended), "
                                "then starts its own",
                                supervisor::note_path);
    // Like the appender, this returns the length of the full text even when out was too small; a
    // failed snprintf gives 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t describe_unnoted_worker(pid_t claim_holder, pid_t noted_worker, char* out, std::size_t size) {
    const char* head = "no quorLinkd noted it (started by hand, or by another program): no quorLinkd ends it";
    int n;
    // A known worker is named in preference to the daemon that holds the claim. Zero or a negative
    // number means that there is none.
    if (noted_worker > 0) {
        n = std::snprintf(out, size, "%s, and it runs side by side with worker %d", head,
                          static_cast<int>(noted_worker));
    } else if (claim_holder > 0) {
        n = std::snprintf(out, size, "%s, and it runs side by side with whatever worker quorLinkd %d starts", head,
                          static_cast<int>(claim_holder));
    } else {
        n = std::snprintf(out, size, "%s, and a quorLinkd started now starts its own beside it", head);
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

const char* running_verdict_text(RunningVerdict verdict) {
    switch (verdict) {
    case RunningVerdict::same:
        return "the same command line";
    case RunningVerdict::kept:
        return "started with the links' names as they were then; now a name differs only in case, or a link "
               "is down, which the daemon does not count as a change: it keeps running";
    case RunningVerdict::restarted:
        return "another command line: a link in use has another name now; the daemon ends the worker within a "
               "second and starts it again with the new name";
    case RunningVerdict::other_settings:
        return "another command line, from other settings: they have changed since the daemon started (restart "
               "the daemon to apply them)";
    }
    return "";
}

}  // namespace quorlink::check
