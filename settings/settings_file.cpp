#include "settings/settings_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/stop_latch.h"
#include "base/sys.h"

namespace quorlink::settings {

namespace {

char settings_line_buffer[settings_line_buffer_size];

// What settings_get_string hands out when there is no memory for a copy: the
// rest of the daemon may rely on the three texts existing, and they are never
// freed.
char empty_text[1] = "";

// The errno of the last read that failed (0: none since it was cleared).
int read_error = 0;

// Characters read since the stop latch was last looked at. A look every few
// thousand characters costs nothing beside the reads, and a stop then ends
// even a load of gigabytes (nine scans of a file that is all one line) in
// microseconds, where a look only after the load would leave the daemon deaf
// to it for minutes.
unsigned read_since_stop_look = 0;
constexpr unsigned stop_look_interval = 4096;

// The next character of the file; EOF at its end, when a read fails
// (read_error says why) and once a stop has been latched.
int read_settings_char(std::FILE* file) {
    // Once a stop has been seen, every later call looks again and ends at
    // once: a lookup's loop comes back for the next line.
    if (read_since_stop_look >= stop_look_interval) {
        if (base::stop_requested()) return EOF;
        read_since_stop_look = 0;
    }
    ++read_since_stop_look;
    const int c = std::getc(file);
    if (c == EOF && std::ferror(file)) read_error = errno;
    return c;
}

// Only these mean that the settings could be read a moment later; anything
// else (EAGAIN from a file of /proc opened without waiting, EIO, ...) says
// the file cannot be read, and retrying would only repeat it for ever.
bool short_of_descriptors_or_memory(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Reads one piece of at most settings_line_buffer_size - 1 characters into the
// line buffer. When a physical line is longer, its tail is skipped up to and
// including the LF: read as a line of its own, an over-long value (a password,
// say) could otherwise plant any key it liked.
bool read_settings_piece(std::FILE* file) {
    std::size_t length = 0;
    int c = EOF;
    while (length < settings_line_buffer_size - 1) {
        c = read_settings_char(file);
        if (c == EOF) break;
        settings_line_buffer[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    settings_line_buffer[length] = '\0';
    if (length == settings_line_buffer_size - 1 && c != '\n') {
        do {
            c = read_settings_char(file);
        } while (c != EOF && c != '\n');
    }
    return length > 0;
}

}  // namespace

std::FILE* settings_open(const char* path) {
    // Close-on-exec, so the worker never inherits the settings file; without
    // waiting, so that a FIFO put in its place cannot hold the daemon in
    // open() for ever, deaf to its stop signals; and never as the controlling
    // terminal: the daemon leads a session with none, and a terminal at the
    // settings path would otherwise become its own, whose hang-up would end
    // the daemon (SIGHUP) and reach the worker.
    int fd;
    do {
        fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    // Only a regular file is read: anything else (a FIFO, a device, a
    // directory) is taken as no file at all.
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        const int error = S_ISREG(file.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* handle = ::fdopen(fd, "r");
    if (handle == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return handle;
}

void settings_close(std::FILE* handle) {
    if (handle != nullptr) std::fclose(handle);
}

char* settings_read_line(std::FILE* handle) {
    return read_settings_piece(handle) ? settings_line_buffer : nullptr;
}

char* split_settings_line(char* line) {
    if (char* cr = std::strchr(line, '\r')) *cr = '\0';
    if (char* lf = std::strchr(line, '\n')) *lf = '\0';
    // The last quote ends the line: for a quoted value that drops the
    // closing quote and whatever follows it.
    if (char* quote = std::strrchr(line, '"')) *quote = '\0';
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) return nullptr;
    *equals = '\0';
    char* value = equals + 1;
    if (*value == '"') ++value;
    return value;
}

const char* settings_find(std::FILE* handle, const char* key) {
    if (handle == nullptr) return nullptr;
    // Every lookup starts at the top, so the first matching line wins.
    std::rewind(handle);
    while (char* line = settings_read_line(handle)) {
        const char* value = split_settings_line(line);
        if (value == nullptr) continue;
        if (!base::ascii_equal_ignoring_case(line, key)) continue;
        return value;
    }
    return nullptr;
}

char* settings_get_string(std::FILE* handle, const char* key) {
    const char* raw = settings_find(handle, key);
    char* copy = strdup(raw != nullptr ? raw : "");
    return copy != nullptr ? copy : empty_text;
}

std::uint32_t parse_settings_uint(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    constexpr std::uint64_t max_value = 4294967295u;
    std::uint64_t value = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (!saturated) {
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
            if (value > max_value) saturated = true;
        }
    }
    if (saturated) return static_cast<std::uint32_t>(max_value);
    std::uint32_t result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

std::uint32_t settings_get_uint(std::FILE* handle, const char* key) {
    const char* raw = settings_find(handle, key);
    return raw != nullptr ? parse_settings_uint(raw) : 0;
}

namespace {

void release_text(char*& text) {
    if (text != nullptr && text != empty_text) std::free(text);
    text = empty_text;
}

// The nine fields from the file (none: every field takes its default). Once
// a read has failed or a stop has come, the keys still to be looked up are
// taken as missing: the load is over, and reading on would only repeat the
// failure or keep the stop waiting.
void fill_settings(DaemonSettings& settings, std::FILE* file) {
    const char* const* key = settings_key_names;
    auto usable = [file]() { return read_error == 0 && !base::stop_requested() ? file : nullptr; };
    settings.mode = settings_get_uint(usable(), key[key_mode]);
    settings.slave_id = settings_get_uint(usable(), key[key_slave_id]);
    settings.slave_count = settings_get_uint(usable(), key[key_slave_count]);
    settings.server_ip = settings_get_string(usable(), key[key_server_ip]);
    settings.username = settings_get_string(usable(), key[key_username]);
    settings.password = settings_get_string(usable(), key[key_password]);
    settings.use_link1 = settings_get_uint(usable(), key[key_use_link1]);
    settings.use_link2 = settings_get_uint(usable(), key[key_use_link2]);
    settings.external_modem = settings_get_uint(usable(), key[key_external_modem]);
}

}  // namespace

SettingsRead load_settings(DaemonSettings& settings, const char* path) {
    std::FILE* file = settings_open(path);
    if (file == nullptr && short_of_descriptors_or_memory(errno)) {
        const int error = errno;
        release_text(settings.server_ip);
        release_text(settings.username);
        release_text(settings.password);
        return SettingsRead{error, false};
    }
    read_error = 0;
    read_since_stop_look = 0;
    fill_settings(settings, file);
    settings_close(file);
    if (base::stop_requested()) {
        // What was read so far is of no use: the daemon is ending.
        release_text(settings.server_ip);
        release_text(settings.username);
        release_text(settings.password);
        return SettingsRead{0, true};
    }
    if (read_error != 0 && !short_of_descriptors_or_memory(read_error)) {
        // A file that cannot be read is taken as no file: every field its
        // default, none of what came before the failure.
        release_text(settings.server_ip);
        release_text(settings.username);
        release_text(settings.password);
        fill_settings(settings, nullptr);
    }
    // A copy that found no memory, or a read that failed for want of it, is
    // no value of the file's: the caller tries again.
    int error = short_of_descriptors_or_memory(read_error) ? read_error : 0;
    const char* copies[] = {settings.server_ip, settings.username, settings.password};
    for (const char* copy : copies) {
        if (copy == empty_text && file != nullptr && read_error == 0) error = ENOMEM;
    }
    if (error != 0) {
        release_text(settings.server_ip);
        release_text(settings.username);
        release_text(settings.password);
    }
    return SettingsRead{error, false};
}

}  // namespace quorlink::settings
