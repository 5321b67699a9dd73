// A stand-in for the bonding worker "loadbalance", for the sandbox and the
// end-to-end tests. It accepts exactly the two command lines the daemon
// builds, and reports on its standard output (which it shares with the daemon)
// what it was given and every signal it receives, one line per event:
//
//   loadbalance[PID]: argv "/opt/quorLink/bin/loadbalance" "slave" "7"
//   loadbalance[PID]: signal 15 from 1234
//   loadbalance[PID]: signal 15 from 1234 ignored
//   loadbalance[PID]: exit 0
//
// Each argument is quoted; a quote, a backslash and every byte outside
// printable ASCII are escaped (\" \\ \xHH), so that empty arguments and
// arguments with blanks survive a round trip. It runs until SIGTERM and then
// exits 0. A command line of any other shape gets one line on standard error
// naming what is wrong, and exit status 2.
//
// Two knobs for tests, read from the environment (the daemon passes its own
// environment on to the worker unchanged):
//   LOADBALANCE_TERM_GRACE_MS=N  keep running for N ms after the first
//                                SIGTERM; SIGTERMs within that time are
//                                reported as "ignored"
//   LOADBALANCE_EXIT_AFTER_MS=N  exit 0 by itself N ms after starting
//   LOADBALANCE_CLEANUP_MS=N     on the first SIGTERM, take N ms to clean up
//                                and then exit 0 by itself, as a worker
//                                running its cleanup script does; further
//                                SIGTERMs meanwhile are reported "during
//                                cleanup" (a SIGKILL cuts it short: no
//                                "exit 0" line)
//   LOADBALANCE_READY_DIR=DIR    once every signal is blocked, create the
//                                empty file DIR/PID: from then on a SIGTERM
//                                (the parent-death signal, say) no longer
//                                kills it, which tests whose daemon is
//                                killed outright must wait for
//   LOADBALANCE_REWRITE_ARGV=1   once its command line is reported and
//                                checked, overwrite it in place (what
//                                /proc/PID/cmdline shows becomes "lb"), as
//                                programs that set their title do
//   LOADBALANCE_REPORT_FILE=FILE append the report lines to FILE instead
//                                of standard output (for a daemon started
//                                by an init script, whose output goes
//                                nowhere)
//   LOADBALANCE_ARGS=WORDS       take these blank-separated words instead
//                                of the arguments it was given (for a
//                                supervisor whose run file is the stand-in
//                                itself, as the benchmark's peers run it:
//                                runsv gives no arguments, s6-supervise the
//                                service's name)
//
// Plain C stdio and POSIX only, so that it behaves like the small C program
// it stands in for.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr unsigned max_link_arguments = 2;
constexpr unsigned max_slave_numbers = 19;
constexpr int usage_exit_status = 2;

// One whole line per write(2): the daemon, every generation of the worker and
// the sandbox may share this descriptor, and a line written at once is never
// torn apart by another writer (pipes keep writes below PIPE_BUF whole).
void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

struct Line {
    char text[8192];
    size_t length;
    bool truncated;
};

void line_addv(Line& line, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void line_addv(Line& line, const char* format, va_list args) {
    if (line.truncated) return;
    size_t room = sizeof line.text - line.length;
    int wanted = vsnprintf(line.text + line.length, room, format, args);
    if (wanted < 0 || static_cast<size_t>(wanted) >= room) {
        line.truncated = true;
        line.length = sizeof line.text - 1;
        return;
    }
    line.length += static_cast<size_t>(wanted);
}

void line_add(Line& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line_add(Line& line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    line_addv(line, format, args);
    va_end(args);
}

void line_add_quoted(Line& line, const char* argument) {
    line_add(line, " \"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argument); *p; ++p) {
        if (*p == '"' || *p == '\\')
            line_add(line, "\\%c", *p);
        else if (*p < 0x20 || *p > 0x7e)
            line_add(line, "\\x%02x", *p);
        else
            line_add(line, "%c", *p);
    }
    line_add(line, "\"");
}

void line_start(Line& line) {
    line.length = 0;
    line.truncated = false;
    line_add(line, "loadbalance[%ld]:", static_cast<long>(getpid()));
}

void line_emit(Line& line, int fd) {
    if (line.truncated) {
        // Keep the line a line: mark the cut and end it.
        static const char mark[] = " ...";
        line.length = sizeof line.text - sizeof mark - 1;
        memcpy(line.text + line.length, mark, sizeof mark - 1);
        line.length += sizeof mark - 1;
    }
    line.text[line.length++] = '\n';
    write_all(fd, line.text, line.length);
}

// Where the report lines go: standard output, or the report file.
int report_fd = STDOUT_FILENO;

void open_report_file() {
    const char* path = getenv("LOADBALANCE_REPORT_FILE");
    if (!path || !*path) return;
    // O_APPEND: every generation of the worker adds to the one file, and
    // each line is one write, so lines of workers side by side never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) report_fd = fd;
}

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    Line line;
    line_start(line);
    line_add(line, " ");
    va_list args;
    va_start(args, format);
    line_addv(line, format, args);
    va_end(args);
    line_emit(line, report_fd);
}

// The one line on standard error, then exit 2.
[[noreturn]] void refuse(const char* what, int index, const char* argument, const char* expected) {
    Line line;
    line.length = 0;
    line.truncated = false;
    line_add(line, "loadbalance: %s", what);
    if (index > 0) {
        line_add(line, ": argument %d is", index);
        line_add_quoted(line, argument);
    }
    if (expected) line_add(line, ", expected %s", expected);
    line_emit(line, STDERR_FILENO);
    report("exit %d", usage_exit_status);
    _exit(usage_exit_status);
}

bool is_decimal(const char* text) {
    if (!*text) return false;
    for (const char* p = text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// The slave number as the daemon formats it: "%u" of an unsigned 32-bit value,
// so no sign, no leading zero (except "0" itself) and no more than 4294967295.
bool is_slave_id(const char* text) {
    if (!is_decimal(text)) return false;
    if (text[0] == '0' && text[1]) return false;
    if (strlen(text) > 10) return false;
    return strtoull(text, nullptr, 10) <= 4294967295ULL;
}

void check_slave_form(int argc, char** argv) {
    if (argc != 3)
        refuse("the slave form takes exactly one slave number after \"slave\"", 0, nullptr, nullptr);
    if (!is_slave_id(argv[2])) refuse("bad slave number", 2, argv[2], "an unsigned decimal number");
}

void check_client_form(int argc, char** argv) {
    // nullptr marks a value of the option before it, which may be any text,
    // the empty one included.
    static const char* const fixed[] = {
        nullptr, "-r", nullptr, "-i", nullptr, "-a", "-u", nullptr, "-p", nullptr, "-f", nullptr, "autoclient", nullptr,
    };
    constexpr int fixed_count = sizeof fixed / sizeof fixed[0];
    for (int i = 1; i < fixed_count; ++i) {
        if (i >= argc) {
            char expected[64];
            if (fixed[i])
                snprintf(expected, sizeof expected, "\"%s\"", fixed[i]);
            else
                snprintf(expected, sizeof expected, "a value after \"%s\"", fixed[i - 1]);
            refuse("the autoclient form ends too early", 0, nullptr, expected);
        }
        if (fixed[i] && strcmp(argv[i], fixed[i]) != 0) {
            char expected[64];
            snprintf(expected, sizeof expected, "\"%s\"", fixed[i]);
            refuse("unexpected word in the autoclient form", i, argv[i], expected);
        }
    }

    int i = fixed_count;
    unsigned links = 0;
    for (; i < argc && argv[i][0] == '+'; ++i) {
        if (++links > max_link_arguments) refuse("more than two link arguments", i, argv[i], nullptr);
        if (argv[i][1] == '\0') refuse("empty link argument", i, argv[i], "\"+\" and an interface name");
    }
    unsigned next_slave = 1;
    for (; i < argc && isdigit(static_cast<unsigned char>(argv[i][0])); ++i, ++next_slave) {
        char expected[16];
        snprintf(expected, sizeof expected, "%u", next_slave);
        if (next_slave > max_slave_numbers) refuse("more than 19 slave numbers", i, argv[i], nullptr);
        if (strcmp(argv[i], expected) != 0) {
            char quoted[24];
            snprintf(quoted, sizeof quoted, "\"%s\"", expected);
            refuse("slave numbers must run 1, 2, ... in order", i, argv[i], quoted);
        }
    }
    if (i < argc && strcmp(argv[i], "extmodem") == 0) ++i;
    if (i < argc)
        refuse("unexpected argument after the autoclient form", i, argv[i],
               "link arguments \"+name\", then slave numbers, then \"extmodem\", in that order");
}

void check_command_line(int argc, char** argv) {
    if (argc < 2) refuse("no arguments", 0, nullptr, "\"slave\" N or the autoclient form");
    if (strcmp(argv[1], "slave") == 0)
        check_slave_form(argc, argv);
    else if (strcmp(argv[1], "-r") == 0)
        check_client_form(argc, argv);
    else
        refuse("unknown command line", 1, argv[1], "\"slave\" or \"-r\"");
}

long env_milliseconds(const char* name) {
    const char* text = getenv(name);
    if (!text || !is_decimal(text)) return -1;
    return strtol(text, nullptr, 10);
}

long long now_milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void mark_ready() {
    const char* dir = getenv("LOADBALANCE_READY_DIR");
    if (!dir || !*dir) return;
    char path[4096];
    int length = snprintf(path, sizeof path, "%s/%ld", dir, static_cast<long>(getpid()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// The words of LOADBALANCE_ARGS after argv[0], when it is set; argc and
// argv are left alone otherwise.
void take_arguments_from_environment(int& argc, char**& argv) {
    static char* words[32];
    static char text[512];
    const char* given = getenv("LOADBALANCE_ARGS");
    if (given == nullptr || strlen(given) >= sizeof text) return;
    strcpy(text, given);
    int count = 0;
    words[count++] = argv[0];
    for (char* word = strtok(text, " "); word != nullptr && count < 31; word = strtok(nullptr, " ")) words[count++] = word;
    words[count] = nullptr;
    argc = count;
    argv = words;
}

}  // namespace

int main(int argc, char** argv) {
    take_arguments_from_environment(argc, argv);
    // Every signal is blocked and taken with sigtimedwait, so each one is
    // reported in order from the main flow, with its sender, and no handler
    // has to be async-signal-safe. (The blocked mask is not inherited by
    // anything: the stand-in starts no processes.)
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    mark_ready();
    open_report_file();

    Line line;
    line_start(line);
    line_add(line, " argv");
    for (int i = 0; i < argc; ++i) line_add_quoted(line, argv[i]);
    line_emit(line, report_fd);

    check_command_line(argc, argv);
    const char* rewrite = getenv("LOADBALANCE_REWRITE_ARGV");
    if (rewrite && strcmp(rewrite, "1") == 0) {
        // The words lie one after another; the kernel shows what is there.
        const bool room = strlen(argv[0]) >= 2;
        for (int i = 0; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
        if (room) memcpy(argv[0], "lb", 3);
    }

    long long started = now_milliseconds();
    long exit_after = env_milliseconds("LOADBALANCE_EXIT_AFTER_MS");
    long term_grace = env_milliseconds("LOADBALANCE_TERM_GRACE_MS");
    long cleanup = env_milliseconds("LOADBALANCE_CLEANUP_MS");
    long long first_term = -1;

    for (;;) {
        siginfo_t info;
        int number;
        if (exit_after >= 0) {
            long long left = started + exit_after - now_milliseconds();
            if (left <= 0) break;
            struct timespec timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
            number = sigtimedwait(&all, &info, &timeout);
            if (number < 0) continue;  // timed out (checked above) or EINTR
        } else {
            number = sigwaitinfo(&all, &info);
            if (number < 0) continue;
        }
        if (number != SIGTERM) {
            report("signal %d from %ld", number, static_cast<long>(info.si_pid));
            continue;
        }
        long long now = now_milliseconds();
        if (cleanup > 0) {
            if (first_term >= 0) {
                report("signal %d from %ld during cleanup", number, static_cast<long>(info.si_pid));
                continue;
            }
            report("signal %d from %ld", number, static_cast<long>(info.si_pid));
            first_term = now;
            exit_after = static_cast<long>(now - started) + cleanup;
            continue;
        }
        if (first_term < 0) first_term = now;
        if (term_grace > 0 && now - first_term < term_grace) {
            report("signal %d from %ld ignored", number, static_cast<long>(info.si_pid));
            continue;
        }
        report("signal %d from %ld", number, static_cast<long>(info.si_pid));
        break;
    }
    report("exit 0");
    return 0;
}
