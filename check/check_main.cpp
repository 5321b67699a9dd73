// quorLinkd-check: what quorLinkd would do if it started now, for an
// integrator on the router. It reads the settings file with the daemon's own
// reader, builds the worker's command line with the daemon's own builder,
// asks the status tool through the daemon's own probe and decides with the
// startup wait's own rule, so it cannot tell another story than the daemon.
// It writes nothing, signals nothing and starts nothing but the status tool,
// and it never waits on a settings path that is not a regular file.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/child_start.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "check/check_report.h"
#include "links/link_probe.h"
#include "links/startup_wait.h"
#include "settings/settings_file.h"
#include "supervisor/sole_worker.h"
#include "supervisor/worker_argv.h"

namespace {

using namespace quorlink;
using check::LineNote;
using settings::settings_key_count;
using settings::settings_key_names;

constexpr const char usage[] =
    "usage: quorLinkd-check [--help]\n"
    "Shows what quorLinkd would do if it started now: the settings as it reads\n"
    "them (/opt/quorLink/etc/settings), the worker's command line (the password\n"
    "as ***), whether the worker can be run, and in client mode what the status\n"
    "tool answers for each link and whether the daemon would start the worker\n"
    "now or wait. Changes nothing; runs nothing but the status tool.\n"
    "Exit status: 0 the daemon can start the worker; 1 settings not read as\n"
    "meant; 2 worker cannot be run; 3 status tool cannot be run; 4 a link in use\n"
    "has no name; 5 settling time (one of two links up); 6 this user may not\n"
    "read the settings (run it as root); 130 interrupted; 64 usage.\n";

char text_buffer[4 * settings::settings_line_buffer_size + 16];

const char* quoted(const char* text) {
    check::quote_text(text, text_buffer, sizeof text_buffer);
    return text_buffer;
}

bool is_text_key(unsigned key) {
    return key == settings::key_server_ip || key == settings::key_username || key == settings::key_password;
}

const char* text_of(const settings::DaemonSettings& s, unsigned key) {
    if (key == settings::key_server_ip) return s.server_ip;
    if (key == settings::key_username) return s.username;
    return s.password;
}

std::uint32_t number_of(const settings::DaemonSettings& s, unsigned key) {
    switch (key) {
    case settings::key_mode: return s.mode;
    case settings::key_slave_id: return s.slave_id;
    case settings::key_slave_count: return s.slave_count;
    case settings::key_use_link1: return s.use_link1;
    case settings::key_use_link2: return s.use_link2;
    default: return s.external_modem;
    }
}

// Goes through the file line by line as a lookup does, pointing out every
// line that is not blank and does not count; line_of gets each key's line.
// True when a line meant for a key does not match it.
bool report_lines(std::FILE* file, unsigned (&line_of)[settings_key_count]) {
    bool missed_key = false;
    bool seen[settings_key_count] = {};
    unsigned number = 0;
    unsigned listed = 0, not_listed = 0;
    std::rewind(file);
    while (char* line = settings::settings_read_line(file)) {
        ++number;
        const check::LineVerdict verdict = check::classify_settings_line(line, seen);
        if (verdict.note == LineNote::used) {
            seen[verdict.key] = true;
            line_of[verdict.key] = number;
            if (check::has_cr_inside(line)) {
                // The line rule cuts at the first CR; an editor shows the
                // rest as part of the value.
                std::printf("warning: line %u: a CR inside the line: the daemon reads %s only up to it%s\n",
                            number, settings_key_names[verdict.key],
                            verdict.key == settings::key_password ? " (a quoted password is then empty)" : "");
            } else if (check::has_unclosed_quote(line)) {
                std::printf("warning: line %u: the value of %s opens a double quote that the line does not "
                            "close: the daemon reads it as empty (a value cannot run onto the next line)\n",
                            number, settings_key_names[verdict.key]);
            }
            continue;
        }
        if (verdict.note == LineNote::blank) continue;
        if (check::is_missed_key(verdict.note)) missed_key = true;
        if (listed == check::most_lines_listed) {
            ++not_listed;
            continue;
        }
        ++listed;
        if (!check::line_key_may_be_shown(verdict.note)) {
            // Its text is not shown: it might be a piece of a password.
            std::printf("settings: line %u ignored: %s\n", number, check::line_note_text(verdict.note));
            continue;
        }
        // Only the key is shown, never a value.
        settings::split_settings_line(line);
        std::printf("settings: line %u ignored: key %s: %s", number, quoted(line),
                    check::line_note_text(verdict.note));
        if (verdict.note == LineNote::repeated)
            std::printf(" (line %u)", line_of[verdict.key]);
        else
            std::printf(" (meant: %s)", settings_key_names[verdict.key]);
        std::printf("\n");
    }
    if (not_listed > 0) std::printf("settings: %u more lines ignored, not listed\n", not_listed);
    std::printf("settings: %u lines\n", number);
    return missed_key;
}

// Opens the settings as the daemon does, without ever blocking: a FIFO
// would hold open() until a writer came. A path that is not a regular file
// is not read by the daemon, as if there were none.
check::FileState open_settings(std::FILE*& file, bool& oversized) {
    file = nullptr;
    oversized = false;
    const char* path = settings::settings_path;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            std::printf("settings: %s: %s: not read; every key takes its default\n", path, std::strerror(error));
            return check::FileState::missing;
        }
        if (error == ENXIO) {
            // A socket: no file to read.
            std::printf("settings: %s: a socket, not a regular file: the daemon does not read it, as if there "
                        "were none; every key takes its default\n", path);
            return check::FileState::not_regular;
        }
        if ((error == EACCES || error == EPERM) && geteuid() != 0) {
            std::printf("settings: %s: %s for this user (uid %u); the daemon runs as root and reads it: run the "
                        "check as root to see what it reads (below, every key as if there were no file)\n",
                        path, std::strerror(error), static_cast<unsigned>(geteuid()));
            return check::FileState::unreadable_here;
        }
        std::printf("settings: %s: %s: not read; every key takes its default\n", path, std::strerror(error));
        return check::FileState::unreadable;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::printf("settings: %s: %s, not a regular file: the daemon does not read it, as if there were none; "
                    "every key takes its default\n",
                    path, check::file_kind_text(info.st_mode));
        close(fd);
        return check::FileState::not_regular;
    }
    fcntl(fd, F_SETFL, 0);
    file = fdopen(fd, "r");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        std::printf("settings: %s: %s: not read; every key takes its default\n", path, std::strerror(error));
        return check::FileState::unreadable;
    }
    std::printf("settings: %s: read\n", path);
    if (info.st_size > check::settings_size_meant_bytes) {
        oversized = true;
        std::printf("settings: %s: %lld bytes, far more than a settings file holds (it is meant to be a few "
                    "lines, at most %lld bytes): is it the right file?\n",
                    path, static_cast<long long>(info.st_size), check::settings_size_meant_bytes);
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::printf("warning: %s: readable by other users (mode %04o), and it holds the password: chmod 600 "
                    "%s\n",
                    path, static_cast<unsigned>(info.st_mode & 07777), path);
    }
    return check::FileState::read;
}

check::FileState report_settings(settings::DaemonSettings& s, bool& missed_key, bool& oversized) {
    std::FILE* file = nullptr;
    check::FileState state = open_settings(file, oversized);
    unsigned line_of[settings_key_count] = {};
    missed_key = file != nullptr && report_lines(file, line_of);
    if (file != nullptr && std::ferror(file)) {
        // A read error: the daemon's lookups stop at it too.
        std::printf("settings: %s: %s: not read; every key takes its default\n", settings::settings_path,
                    std::strerror(errno));
        state = check::FileState::unreadable;
    }

    // The values as the daemon itself loads them; a path that is not a
    // regular file is not opened again (it might block), and gives what no
    // file gives.
    settings::load_settings(s, file != nullptr ? settings::settings_path : "");
    for (unsigned key = 0; key < settings_key_count; ++key) {
        char where[64];
        if (line_of[key] != 0)
            std::snprintf(where, sizeof where, "line %u", line_of[key]);
        else
            std::snprintf(where, sizeof where, "not set: the default");
        const char* name = settings_key_names[key];
        if (key == settings::key_password) {
            std::printf("key: %s=%s (%s)\n", name, s.password[0] == '\0' ? "\"\"" : "***", where);
        } else if (is_text_key(key)) {
            std::printf("key: %s=%s (%s)\n", name, quoted(text_of(s, key)), where);
        } else {
            const unsigned value = static_cast<unsigned>(number_of(s, key));
            const char* raw = file != nullptr ? settings::settings_find(file, name) : nullptr;
            char canonical[16];
            std::snprintf(canonical, sizeof canonical, "%u", value);
            if (raw != nullptr && std::strcmp(raw, canonical) != 0)
                std::printf("key: %s=%u (%s, read from %s)\n", name, value, where, quoted(raw));
            else
                std::printf("key: %s=%u (%s)\n", name, value, where);
        }
    }
    settings::settings_close(file);
    return state;
}

// The file system as the kernel's exec sees it: stat(2) follows links, as
// exec does; access(2) says whether this user (root, as the daemon) may run
// it, a noexec mount included.
check::FileLook look_at(void*, const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0) return check::FileLook{false, false, false, false, 0};
    return check::FileLook{true, S_ISREG(info.st_mode), S_ISDIR(info.st_mode), access(path, X_OK) == 0,
                           static_cast<unsigned long long>(info.st_size)};
}

// Never blocks on a FIFO: the look said it is a regular file, but it may
// have been swapped since.
std::size_t read_at(void*, const char* path, unsigned long long offset, unsigned char* out, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    std::size_t length = 0;
    while (length < size) {
        const ssize_t got = pread(fd, out + length, size - length, static_cast<off_t>(offset + length));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    close(fd);
    return length;
}

const check::FileAccess files{nullptr, look_at, read_at};

// The kernel's machine name: /proc/sys/kernel/arch where there is one (an
// emulator such as qemu-user answers uname(2) with the CPU it emulates, but
// leaves this file alone), otherwise uname(2), asked outside a 32-bit
// personality (linux32), under which a 64-bit kernel names its 32-bit
// forebear.
void kernel_machine(char* out, std::size_t size, utsname& names) {
    const int was = personality(0xffffffff);
    if (was != -1 && (was & PER_MASK) == PER_LINUX32) personality((was & ~PER_MASK) | PER_LINUX);
    if (uname(&names) != 0) std::memset(&names, 0, sizeof names);
    if (was != -1 && (was & PER_MASK) == PER_LINUX32) personality(was);
    std::snprintf(out, size, "%s", names.machine);
    unsigned char line[64];
    const std::size_t length = read_at(nullptr, "/proc/sys/kernel/arch", 0, line, sizeof line - 1);
    if (length == 0) return;
    line[length] = '\0';
    line[std::strcspn(reinterpret_cast<char*>(line), "\n")] = '\0';
    if (line[0] != '\0') std::snprintf(out, size, "%s", reinterpret_cast<char*>(line));
}

// What this router's kernel runs and how it reads a program: the programs
// of its CPU (and the 32-bit ones of a 64-bit kernel), judged with its own
// /bin/sh, the one the daemon hands a file to when exec refuses it.
check::KernelRules this_routers_kernel() {
    utsname names{};
    char machine[sizeof names.machine];
    kernel_machine(machine, sizeof machine, names);
    unsigned char head[64];
    const std::size_t length = read_at(nullptr, base::script_shell_path, 0, head, sizeof head);
    const check::ElfHeader shell = check::read_elf_header(head, length);
    const check::KernelCpu cpu = check::kernel_cpu(machine, shell.complete ? &shell.identity : nullptr,
                                                   check::own_elf_identity());
    const long page = sysconf(_SC_PAGESIZE);
    return check::kernel_rules(cpu, names.release, page > 0 ? static_cast<unsigned long>(page) : 0);
}

// Read when first needed. Not a function's static: its thread-safe guard
// would bring in the C++ runtime, which the check does without.
check::KernelRules kernel_here{};
bool kernel_here_known = false;

check::ProgramState look_at_program(const char* what, const char* path) {
    if (!kernel_here_known) {
        kernel_here = this_routers_kernel();
        kernel_here_known = true;
    }
    const check::KernelRules& kernel = kernel_here;
    const check::ProgramJudgement judgement = check::judge_program(path, kernel, files);
    std::printf("%s: %s: %s%s\n", what, path, check::program_state_text(judgement.state), judgement.why);
    return judgement.state;
}

void print_output(int link, const links::StatusOutput& output) {
    if (output.length == 0) {
        std::printf("link %d: no output\n", link);
        return;
    }
    // Line by line, each shown whole with its unprintable bytes escaped: a
    // NUL ends a record for the daemon as a LF does, but is shown as \x00
    // so that what stands behind it is seen where it stands.
    const char* start = output.text;
    const char* end = output.text + output.length;
    while (start < end) {
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        const char* stop = lf != nullptr ? lf : end;
        static char shown[4 * sizeof output.text + 8];
        check::quote_bytes(start, static_cast<std::size_t>(stop - start), shown, sizeof shown);
        std::printf("link %d: | %s\n", link, shown);
        start = lf != nullptr ? lf + 1 : end;
    }
    if (output.cut) std::printf("link %d: | (more output, not shown)\n", link);
}

// The status tool's standard error, caught while it runs so that it is shown
// escaped as its output is: one built for another CPU is run through
// /bin/sh, whose complaint quotes the file's raw bytes. The pipe's end the
// tool writes to never blocks it (more than a pipe holds is lost); what a
// tool leaves running keeps no one waiting, as the end read here never
// blocks either.
struct CaughtErrors {
    int saved = -1;  // the check's own standard error
    int read_end = -1;
};

CaughtErrors catch_errors() {
    CaughtErrors caught;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return caught;
    caught.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (caught.saved < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        if (caught.saved >= 0) close(caught.saved);
        close(ends[0]);
        close(ends[1]);
        return CaughtErrors{};
    }
    close(ends[1]);
    caught.read_end = ends[0];
    return caught;
}

constexpr unsigned most_error_lines_shown = 10;

void show_errors(const CaughtErrors& caught, int link) {
    if (caught.read_end < 0) return;
    static char text[8192];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(caught.read_end, text + length, sizeof text - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (length == sizeof text) break;
    }
    bool more = length == sizeof text;
    while (length == sizeof text) {  // what does not fit is drained, not shown
        char rest[512];
        if (read(caught.read_end, rest, sizeof rest) <= 0) break;
    }
    unsigned shown = 0;
    const char* start = text;
    const char* end = text + length;
    while (start < end) {
        if (shown == most_error_lines_shown) {
            more = true;
            break;
        }
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        const char* stop = lf != nullptr ? lf : end;
        static char line[4 * sizeof text + 8];
        check::quote_bytes(start, static_cast<std::size_t>(stop - start), line, sizeof line);
        std::printf("link %d: error output | %s\n", link, line);
        ++shown;
        start = lf != nullptr ? lf + 1 : end;
    }
    if (more) std::printf("link %d: error output | (more, not shown)\n", link);
}

void release_errors(CaughtErrors& caught) {
    if (caught.saved < 0) return;
    dup2(caught.saved, STDERR_FILENO);
    close(caught.saved);
    close(caught.read_end);
    caught = CaughtErrors{};
}

// The link being asked, for the alarm's word that the check still waits.
volatile std::sig_atomic_t asking_link = 0;

constexpr unsigned still_waiting_after_seconds = 1;

// Says, once, that the answer is slow in coming: a hanging tool would
// otherwise look like a silent one. Only write(2), which may run here.
void on_still_waiting(int) {
    static const char text[] =
        "link ?: still waiting for the status tool's answer; the daemon gives it 10 s, then ends it\n";
    char line[sizeof text];
    std::memcpy(line, text, sizeof text);
    line[5] = static_cast<char>('0' + asking_link);
    const ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)written;
}

double seconds_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Probes both links as the daemon's startup wait does, into s.link_names.
// False when a stop signal ended it.
bool report_links(settings::DaemonSettings& s) {
    const char* const* const arguments[base::link_count] = {links::link1_status_arguments,
                                                           links::link2_status_arguments};
    const std::uint32_t use[base::link_count] = {s.use_link1, s.use_link2};
    static_assert(links::probe_time_limit_seconds == 10, "the alarm's text names the limit");
    struct sigaction still_waiting {};
    still_waiting.sa_handler = on_still_waiting;
    sigemptyset(&still_waiting.sa_mask);
    sigaction(SIGALRM, &still_waiting, nullptr);
    CaughtErrors caught = catch_errors();
    for (std::size_t link = 0; link < base::link_count; ++link) {
        const int number = static_cast<int>(link) + 1;
        const char* role = link == 0 ? "MOD_QUORLINK_USE_1ST" : "MOD_QUORLINK_USE_2ND";
        std::printf("link %d: %s -v ppp%s (%s: %s=%u)\n", number, links::status_tool_path, link == 0 ? "" : " 2",
                    use[link] != 0 ? "in use" : "not in use", role, static_cast<unsigned>(use[link]));
        char answer[links::probe_line_size];
        static links::StatusOutput output;
        asking_link = number;
        const double asked = seconds_now();
        alarm(still_waiting_after_seconds);
        const bool answered = links::read_status_answer(links::status_tool_path, arguments[link], answer,
                                                        links::probe_time_limit_seconds, -1,
                                                        base::StopRule::any_stop_ends, &output);
        alarm(0);
        show_errors(caught, number);
        if (!answered) {
            if (base::stop_requested()) {
                release_errors(caught);
                return false;
            }
            std::printf("link %d: the status tool could not be started (no process could be made)\n", number);
            continue;
        }
        print_output(number, output);
        if (seconds_now() - asked >= links::probe_time_limit_seconds - 0.05) {
            std::printf("link %d: the status tool was still running at the 10 s limit and was ended: an "
                        "\"Interface\" line it had finished counts, anything else is no name. Before a start, "
                        "no name means the daemon waits for the link; while a worker runs, it means no change, "
                        "and the worker keeps running\n",
                        number);
        }
        links::apply_probe_line(s.link_names.name[link], answer);
        const char* name = s.link_names.name[link];
        // A name of plain characters is shown as it is; anything else quoted,
        // so that a control byte in it is seen.
        bool plain = true;
        for (const char* c = name; *c != '\0'; ++c) plain = plain && *c > ' ' && *c < 0x7f && *c != '"';
        std::printf("link %d: the daemon takes: %s%s\n", number,
                    name[0] == '\0' ? "no name" : plain ? name : quoted(name),
                    links::link_wanted_at_start(s, static_cast<int>(link)) ? "" : " (not waited for)");
    }
    release_errors(caught);
    signal(SIGALRM, SIG_DFL);
    return true;
}

// A process's command line (at most size bytes); 0 when it has ended.
std::size_t read_command_line(pid_t pid, char* out, std::size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, out + length, size - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (length == size) break;
    }
    close(fd);
    return length;
}

// Whether a daemon runs here, and the workers running now, each with what
// the daemons do about it. The daemons go by the note alone: the worker it
// names is the holder's own, or one a dead daemon left, which the next one
// ends; any other (found by its command line, in this mount namespace) no
// daemon can know, and it runs side by side with theirs. A copy a worker
// forked of itself (a script's subshell) is part of that worker.
void report_running(const settings::DaemonSettings& s) {
    supervisor::WorkerNote note{};
    const bool note_read = supervisor::read_worker_note(note);
    if (!note_read && (errno == EACCES || errno == EPERM)) {
        // Only root may open it: whether a daemon holds it is not to be seen.
        std::printf("daemon: not known: %s is not readable by this user\n", supervisor::note_path);
        std::printf("running: not known: %s is not readable by this user\n", supervisor::note_path);
        return;
    }
    const pid_t holder = supervisor::find_claim_holder();
    if (holder > 0)
        std::printf("daemon: quorLinkd %d runs here; another one started now would wait for it to end, starting "
                    "nothing\n",
                    static_cast<int>(holder));
    else
        std::printf("daemon: no quorLinkd runs here\n");
    pid_t noted = 0;
    if (note_read && note.worker.pid > 0) {
        base::ProcessIdentity now{};
        if (sys::process_identity(note.worker.pid, now) == 0 && base::same_process(now, note.worker))
            noted = note.worker.pid;
    }
    static char cmdline[64 * 1024];
    unsigned shown = 0;
    if (noted > 0) {
        ++shown;
        const std::size_t length = read_command_line(noted, cmdline, sizeof cmdline);
        const long start = check::worker_command_line_start(cmdline, length);
        const char* script = start > 0 ? " (a script)" : "";
        char why[512];
        if (holder == 0) {
            check::describe_leftover_worker(why, sizeof why);
            std::printf("running: worker %d%s: %s\n", static_cast<int>(noted), script, why);
        } else if (start >= 0) {
            const check::RunningVerdict verdict =
                check::running_verdict(s, cmdline + start, length - static_cast<std::size_t>(start));
            std::printf("running: worker %d%s: %s\n", static_cast<int>(noted), script,
                        check::running_verdict_text(verdict));
        } else {
            std::printf("running: worker %d: quorLinkd %d's own; its command line has changed since its start (a "
                        "wrapper that exec'd another program, or one that rewrites its argv), so it cannot be "
                        "compared with the one the daemon would build now\n",
                        static_cast<int>(noted), static_cast<int>(holder));
        }
    }
    static base::ProcessSeen seen[256];
    const std::size_t count = supervisor::find_workers(seen, sizeof seen / sizeof seen[0]);
    for (std::size_t i = 0; i < count; ++i) {
        if (seen[i].pid == noted || (noted > 0 && seen[i].parent == noted)) continue;
        bool copy = false;
        for (std::size_t j = 0; j < count; ++j) copy = copy || seen[j].pid == seen[i].parent;
        if (copy) continue;
        const std::size_t length = read_command_line(seen[i].pid, cmdline, sizeof cmdline);
        const long start = check::worker_command_line_start(cmdline, length);
        if (start < 0) continue;  // it has ended since
        ++shown;
        char why[512];
        check::describe_unnoted_worker(holder, noted, why, sizeof why);
        std::printf("running: worker %d%s: %s\n", static_cast<int>(seen[i].pid), start > 0 ? " (a script)" : "",
                    why);
    }
    if (shown == 0) std::printf("running: no worker\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : check::exit_usage;
    }
    // A stop signal abandons a running status tool (and its group) as it
    // does in the daemon, instead of leaving it behind.
    std::signal(SIGINT, base::on_stop_signal);
    std::signal(SIGTERM, base::on_stop_signal);
    std::signal(SIGQUIT, base::on_stop_signal);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Static, as the daemon's own: its texts are held to the end.
    static settings::DaemonSettings s{};
    check::CheckFacts facts{};
    facts.settings = report_settings(s, facts.missed_key, facts.oversized);
    facts.client_mode = settings::is_client_mode(s);
    const bool known = facts.settings != check::FileState::unreadable_here;
    if (known)
        std::printf("mode: %s (MOD_QUORLINK_MODE=%u)\n", facts.client_mode ? "client" : "slave",
                    static_cast<unsigned>(s.mode));
    else
        std::printf("mode: not known: the settings are not readable by this user\n");
    facts.worker = look_at_program("worker", supervisor::worker_path);

    links::WaitStep step = links::WaitStep::done;
    if (facts.client_mode) {
        facts.status_tool = look_at_program("status tool", links::status_tool_path);
        if (!report_links(s)) {
            std::printf("result: %d: %s\n", check::exit_interrupted, check::exit_status_text(check::exit_interrupted));
            return check::exit_interrupted;
        }
        bool partial_link = false;
        step = links::next_wait_step(s, partial_link);
    }
    facts.start = check::start_verdict(facts.client_mode, step, check::program_runs(facts.worker));
    if (known) std::printf("start: %s\n", check::start_verdict_text(facts.start));

    supervisor::WorkerArgv worker_argv;
    supervisor::build_worker_argv(s, worker_argv);
    static char line[8 * settings::settings_line_buffer_size];
    const std::size_t needed = check::format_command_line(worker_argv, s.password, line, sizeof line);
    if (known)
        std::printf("command: %s%s\n", line, needed >= sizeof line ? " ..." : "");
    else
        std::printf("command: not known: the settings are not readable by this user\n");
    report_running(s);

    const int status = base::stop_requested() ? int{check::exit_interrupted} : check::check_exit_status(facts);
    std::printf("result: %d: %s\n", status, check::exit_status_text(status));
    return status;
}
