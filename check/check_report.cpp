#include "check/check_report.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "base/ascii.h"

namespace quorlink::check {

namespace {

using settings::settings_key_count;
using settings::settings_key_names;

int known_key(const char* key) {
    for (unsigned k = 0; k < settings_key_count; ++k) {
        if (base::ascii_equal_ignoring_case(key, settings_key_names[k])) return static_cast<int>(k);
    }
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends to a terminated buffer, cutting at its end; counts what the whole
// text needs.
struct Out {
    char* text;
    std::size_t size;
    std::size_t needed;
};

void put(Out& out, const char* piece, std::size_t length) {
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

LineVerdict classify_settings_line(const char* line, const bool (&seen)[settings_key_count]) {
    // The daemon's own rule, on a copy: it cuts the line in place.
    char copy[settings::settings_line_buffer_size];
    std::snprintf(copy, sizeof copy, "%s", line);
    const char* value = settings::split_settings_line(copy);
    if (value == nullptr) {
        // copy now holds the line up to its CR, LF or last quote.
        char whole[settings::settings_line_buffer_size];
        std::snprintf(whole, sizeof whole, "%s", line);
        whole[std::strcspn(whole, "\r\n")] = '\0';
        const char* p = whole;
        while (is_blank(*p)) ++p;
        if (*p == '\0') return {LineNote::blank, -1};
        return {std::strchr(whole, '=') != nullptr ? LineNote::quote_before_equals : LineNote::no_equals, -1};
    }
    const int key = known_key(copy);
    if (key >= 0) return {seen[key] ? LineNote::repeated : LineNote::used, key};

    // Not a key the daemon asks for: say so, or say what keeps a known one
    // from matching.
    const char* start = copy;
    bool bom = false;
    if (std::strncmp(start, "\xEF\xBB\xBF", 3) == 0) {
        bom = true;
        start += 3;
    }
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
    if (meant < 0) return {LineNote::unknown_key, -1};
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
    }
    return "";
}

ProgramState program_state(bool exists, mode_t mode, bool executable) {
    if (!exists) return ProgramState::missing;
    if (!S_ISREG(mode)) return ProgramState::not_a_file;
    return executable ? ProgramState::executable : ProgramState::not_executable;
}

const char* program_state_text(ProgramState state) {
    switch (state) {
    case ProgramState::executable:
        return "executable";
    case ProgramState::missing:
        return "missing";
    case ProgramState::not_a_file:
        return "not a file";
    case ProgramState::not_executable:
        return "not executable";
    }
    return "";
}

StartVerdict start_verdict(bool client_mode, links::WaitStep first_step) {
    if (!client_mode) return StartVerdict::no_links_asked;
    switch (first_step) {
    case links::WaitStep::done:
        return StartVerdict::start_now;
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
    }
    return "";
}

bool is_missed_key(LineNote note) {
    return note == LineNote::blank_before_equals || note == LineNote::blank_before_key ||
           note == LineNote::byte_order_mark;
}

int check_exit_status(const CheckFacts& facts) {
    if (facts.settings != FileState::read || facts.missed_key) return exit_settings_not_read;
    if (facts.worker != ProgramState::executable) return exit_worker_unusable;
    if (!facts.client_mode) return exit_ready;
    if (facts.status_tool != ProgramState::executable) return exit_status_tool_unusable;
    switch (facts.start) {
    case StartVerdict::wait_for_links:
        return exit_links_down;
    case StartVerdict::wait_settling_time:
        return exit_settling;
    case StartVerdict::start_now:
    case StartVerdict::no_links_asked:
        break;
    }
    return exit_ready;
}

const char* exit_status_text(int status) {
    switch (status) {
    case exit_ready:
        return "the daemon can start the worker";
    case exit_settings_not_read:
        return "the settings are not read as meant (no file, or a key that does not match): see the settings "
               "lines above";
    case exit_worker_unusable:
        return "the worker cannot be run: it would end at once, again every 3 s";
    case exit_status_tool_unusable:
        return "the status tool cannot be run: the daemon would wait for interfaces for ever";
    case exit_links_down:
        return "a link in use has no name: the daemon waits for it";
    case exit_settling:
        return "only one of the two links has a name: the daemon starts after the settling time, with that one";
    case exit_interrupted:
        return "interrupted";
    case exit_usage:
        return "usage";
    }
    return "";
}

std::size_t quote_text(const char* text, char* out, std::size_t size) {
    Out o{out, size, 0};
    out[0] = '\0';
    put(o, "\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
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
    return o.needed;
}

std::size_t shell_word(const char* word, char* out, std::size_t size) {
    Out o{out, size, 0};
    out[0] = '\0';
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
        if (entry == password) {
            put(o, entry[0] == '\0' ? "''" : "***");
            continue;
        }
        // The words are settings texts at most a line long; the rest of the
        // room is the whole line's.
        char word[4 * settings::settings_line_buffer_size];
        const std::size_t needed = shell_word(entry, word, sizeof word);
        put(o, word, needed < sizeof word ? needed : sizeof word - 1);
    }
    return o.needed;
}

bool command_line_is(const supervisor::WorkerArgv& argv, const char* cmdline, std::size_t length) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < argv.count; ++i) {
        const std::size_t word = std::strlen(argv.entry[i]) + 1;  // with its NUL
        if (at + word > length || std::memcmp(cmdline + at, argv.entry[i], word) != 0) return false;
        at += word;
    }
    return at == length;
}

bool is_worker_command_line(const char* cmdline, std::size_t length) {
    const std::size_t word = sizeof supervisor::worker_path;  // with its NUL
    return length >= word && std::memcmp(cmdline, supervisor::worker_path, word) == 0;
}

}  // namespace quorlink::check
