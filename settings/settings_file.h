#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "settings/daemon_settings.h"

namespace quorlink::settings {

constexpr const char settings_path[] = "/opt/quorLink/etc/settings";

// One buffer of this size serves every lookup: a raw value from
// settings_find points into it and is only valid until the next lookup.
constexpr std::size_t settings_line_buffer_size = 16384;

// The nine keys, in the order load_settings reads them; an index is a
// SettingsKey.
enum SettingsKey : unsigned {
    key_mode, key_slave_id, key_slave_count, key_server_ip, key_username, key_password,
    key_use_link1, key_use_link2, key_external_modem, settings_key_count
};
constexpr const char* const settings_key_names[settings_key_count] = {
    "MOD_QUORLINK_MODE",      "MOD_QUORLINK_SLAVEID",  "MOD_QUORLINK_SLAVES",
    "MOD_QUORLINK_ISERVERIP", "MOD_QUORLINK_USERNAME", "MOD_QUORLINK_PASSWORD",
    "MOD_QUORLINK_USE_1ST",   "MOD_QUORLINK_USE_2ND",  "MOD_QUORLINK_NONVARNO",
};

// nullptr when the file cannot be opened for reading (errno says why), or
// when it is not a regular file (errno EINVAL): a FIFO, a device or a
// directory is taken as no file, and never waited for.
std::FILE* settings_open(const char* path);
void settings_close(std::FILE* handle);

// The raw value of the first line whose key matches (ASCII case-insensitive),
// or nullptr. Scans from the start of the file on every call.
const char* settings_find(std::FILE* handle, const char* key);

// The next line as every lookup reads it: at most
// settings_line_buffer_size - 1 characters of one line (with its LF, if it
// had one and it fitted), the rest of a longer line skipped. Points into the
// shared line buffer; nullptr at the end of the file.
char* settings_read_line(std::FILE* handle);

// The rule a lookup applies to one such line: cut at the first CR, the first
// LF and the last double quote, then split at the first "=". Cuts line in
// place, leaving the key in it, and returns the value (one opening double
// quote skipped), or nullptr when no "=" is left: the line is skipped.
char* split_settings_line(char* line);

// A newly allocated copy of the raw value, or of "" when the key is missing.
// Never nullptr: if memory runs out, a shared empty text is returned instead.
char* settings_get_string(std::FILE* handle, const char* key);

// The raw value read as "%u" would read it (see parse_settings_uint), 0 when
// the key is missing or holds no number.
std::uint32_t settings_get_uint(std::FILE* handle, const char* key);

// Leading white space, an optional sign, decimal digits; 0 without digits.
// Above 4294967295 the result is 4294967295 whatever the sign; otherwise a
// minus negates modulo 2^32.
std::uint32_t parse_settings_uint(const char* text);

// How a load went: error 0 when the settings were read, or when there is no
// file to read or it cannot be read (all keys then take their defaults);
// otherwise the errno of a lack of descriptors or memory (EMFILE, ENFILE,
// ENOMEM) that kept the file from being opened or read whole, and the load
// is to be tried again later. stopped: a stop signal came during the load,
// which ended there, its texts empty.
struct SettingsRead {
    int error;
    bool stopped;
};

// Reads the settings from "path" (the fixed settings path by default) into
// the nine settings fields; link_names is left alone. The stop latch is
// looked at every few thousand characters, so that a stop ends the load of
// even a file of gigabytes at once. The texts are never
// null; after a failed load they are empty, and a later load replaces them.
SettingsRead load_settings(DaemonSettings& settings, const char* path = settings_path);

}  // namespace quorlink::settings
