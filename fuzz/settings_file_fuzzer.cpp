// The settings reader fed arbitrary bytes as the settings file: NUL bytes,
// stray CRs and quotes, lines far longer than the line buffer, no final LF.
//
// The sanitizers catch bad reads and writes; on top of that every field that
// load_settings fills is checked against a plain model of the file format
// below, so a wrong value counts as a finding just like a crash. The model is
// written differently on purpose (std::string, one pass over the whole file,
// strtoull for the digits) so that it does not share the reader's mistakes.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "settings/settings_file.h"

namespace {

using quorlink::settings::DaemonSettings;
using quorlink::settings::settings_line_buffer_size;

// The reads the reader makes: pieces of at most settings_line_buffer_size - 1
// bytes, each ending after its LF. A physical line longer than that gives its
// first piece only; the rest of it, up to and including its LF, is skipped so
// that the tail of an over-long value is never read as a line of its own.
std::vector<std::string> pieces_as_read(const std::uint8_t* data, std::size_t size) {
    const std::size_t most = settings_line_buffer_size - 1;
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < size) {
        std::size_t end = at;
        while (end < size && end - at < most) {
            if (data[end++] == '\n') break;
        }
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        const bool cut_short = end - at == most && data[end - 1] != '\n';
        at = end;
        if (cut_short) {
            while (at < size && data[at] != '\n') ++at;
            if (at < size) ++at;
        }
    }
    return pieces;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void cut_at_first(std::string& text, char c) {
    const std::size_t at = text.find(c);
    if (at != std::string::npos) text.resize(at);
}

// The raw value of key, or false when no line matches.
bool model_find(const std::vector<std::string>& pieces, const char* key, std::string& value) {
    const std::string wanted = ascii_lower(key);
    for (const std::string& piece : pieces) {
        std::string line(piece.c_str());  // the reader sees a C text: a NUL ends it
        cut_at_first(line, '\r');
        cut_at_first(line, '\n');
        const std::size_t last_quote = line.rfind('"');
        if (last_quote != std::string::npos) line.resize(last_quote);
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (ascii_lower(line.substr(0, equals)) != wanted) continue;
        value = line.substr(equals + 1);
        if (!value.empty() && value[0] == '"') value.erase(0, 1);
        return true;
    }
    return false;
}

// "%u" as the daemon reads it: leading white space, a sign, decimal digits;
// above 4294967295 saturates whatever the sign, otherwise a minus negates
// modulo 2^32.
std::uint32_t model_uint(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == i) return 0;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(text.substr(i, end - i).c_str(), nullptr, 10);
    if (errno == ERANGE || magnitude > 4294967295ULL) return 4294967295u;
    const std::uint32_t value = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

[[noreturn]] void finding(const char* key, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "settings reader disagrees with the model for %s:\n  got  \"%s\"\n  want \"%s\"\n", key,
                 got.c_str(), want.c_str());
    std::abort();
}

struct UintField {
    const char* key;
    std::uint32_t DaemonSettings::*field;
};
struct TextField {
    const char* key;
    char* DaemonSettings::*field;
};

const UintField uint_fields[] = {
    {"MOD_QUORLINK_MODE", &DaemonSettings::mode},
    {"MOD_QUORLINK_SLAVEID", &DaemonSettings::slave_id},
    {"MOD_QUORLINK_SLAVES", &DaemonSettings::slave_count},
    {"MOD_QUORLINK_USE_1ST", &DaemonSettings::use_link1},
    {"MOD_QUORLINK_USE_2ND", &DaemonSettings::use_link2},
    {"MOD_QUORLINK_NONVARNO", &DaemonSettings::external_modem},
};
const TextField text_fields[] = {
    {"MOD_QUORLINK_ISERVERIP", &DaemonSettings::server_ip},
    {"MOD_QUORLINK_USERNAME", &DaemonSettings::username},
    {"MOD_QUORLINK_PASSWORD", &DaemonSettings::password},
};

// The file the reader opens: a memory file reached through /proc, so every
// input is a real file read through stdio without touching the disk.
const char* settings_file_with(const std::uint8_t* data, std::size_t size) {
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("settings", MFD_CLOEXEC);
        if (fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
        std::perror("settings file");
        std::abort();
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DaemonSettings settings{};
    // load_settings must leave the link names alone.
    std::memset(&settings.link_names, 'L', sizeof settings.link_names);
    quorlink::settings::load_settings(settings, settings_file_with(data, size));

    const std::vector<std::string> pieces = pieces_as_read(data, size);
    for (const UintField& f : uint_fields) {
        std::string raw;
        const std::uint32_t want = model_find(pieces, f.key, raw) ? model_uint(raw) : 0;
        const std::uint32_t got = settings.*f.field;
        if (got != want) finding(f.key, std::to_string(got), std::to_string(want));
    }
    for (const TextField& f : text_fields) {
        std::string want;
        model_find(pieces, f.key, want);
        char* got = settings.*f.field;
        if (got == nullptr) finding(f.key, "(null)", want);
        if (want != got) finding(f.key, got, want);
        std::free(got);
    }
    const char* names = reinterpret_cast<const char*>(&settings.link_names);
    for (std::size_t i = 0; i < sizeof settings.link_names; ++i)
        if (names[i] != 'L') finding("link_names", "changed", "untouched");

    // The number reader on its own, over the whole input as one text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint32_t got = quorlink::settings::parse_settings_uint(text.c_str());
    const std::uint32_t want = model_uint(std::string(text.c_str()));
    if (got != want) finding("parse_settings_uint", std::to_string(got), std::to_string(want));
    return 0;
}
