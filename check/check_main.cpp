// quorLinkd-check: what quorLinkd would do if it started now, for an
// integrator on the router. It reads the settings file with the daemon's own
// reader, builds the worker's command line with the daemon's own builder,
// asks the status tool through the daemon's own probe and decides with the
// startup wait's own rule, so it cannot tell another story than the daemon.
// It writes nothing, signals nothing and starts nothing but the status tool.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/stop_latch.h"
#include "check/check_report.h"
#include "links/link_probe.h"
#include "links/startup_wait.h"
#include "settings/settings_file.h"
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
    "has no name; 5 settling time (one of two links up); 130 interrupted;\n"
    "64 usage.\n";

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
    std::rewind(file);
    while (char* line = settings::settings_read_line(file)) {
        ++number;
        const check::LineVerdict verdict = check::classify_settings_line(line, seen);
        if (verdict.note == LineNote::used) {
            seen[verdict.key] = true;
            line_of[verdict.key] = number;
            continue;
        }
        if (verdict.note == LineNote::blank) continue;
        if (check::is_missed_key(verdict.note)) missed_key = true;
        if (verdict.note == LineNote::no_equals || verdict.note == LineNote::quote_before_equals) {
            // Its text is not shown: it might hold a password.
            std::printf("settings: line %u ignored: %s\n", number, check::line_note_text(verdict.note));
            continue;
        }
        // Only the key is shown, never a value.
        settings::split_settings_line(line);
        std::printf("settings: line %u ignored: key %s: %s", number, quoted(line),
                    check::line_note_text(verdict.note));
        if (verdict.note == LineNote::repeated)
            std::printf(" (line %u)", line_of[verdict.key]);
        else if (verdict.note != LineNote::unknown_key)
            std::printf(" (meant: %s)", settings_key_names[verdict.key]);
        std::printf("\n");
    }
    std::printf("settings: %u lines\n", number);
    return missed_key;
}

check::FileState report_settings(settings::DaemonSettings& s, bool& missed_key) {
    std::FILE* file = settings::settings_open(settings::settings_path);
    check::FileState state = check::FileState::read;
    struct stat info {};
    if (file != nullptr && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        // It opens, but every read fails: the daemon's lookups find nothing.
        settings::settings_close(file);
        file = nullptr;
        errno = EISDIR;
    }
    if (file == nullptr) {
        const int error = errno;
        state = error == ENOENT ? check::FileState::missing : check::FileState::unreadable;
        std::printf("settings: %s: %s: not read; every key takes its default\n", settings::settings_path,
                    std::strerror(error));
    } else {
        std::printf("settings: %s: read\n", settings::settings_path);
    }
    unsigned line_of[settings_key_count] = {};
    missed_key = file != nullptr && report_lines(file, line_of);
    if (file != nullptr && std::ferror(file)) {
        // A read error: the daemon's lookups stop at it too.
        std::printf("settings: %s: %s: not read; every key takes its default\n", settings::settings_path,
                    std::strerror(errno));
        state = check::FileState::unreadable;
    }

    // The values as the daemon itself loads them.
    settings::load_settings(s);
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

check::ProgramState look_at_program(const char* what, const char* path) {
    struct stat info {};
    const bool exists = stat(path, &info) == 0;
    const check::ProgramState state =
        check::program_state(exists, exists ? info.st_mode : 0, exists && access(path, X_OK) == 0);
    std::printf("%s: %s: %s\n", what, path, check::program_state_text(state));
    return state;
}

void print_output(int link, const links::StatusOutput& output) {
    if (output.length == 0) {
        std::printf("link %d: no output\n", link);
        return;
    }
    // Line by line, each shown whole with its unprintable bytes escaped.
    const char* start = output.text;
    const char* end = output.text + output.length;
    while (start < end) {
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        const char* stop = lf != nullptr ? lf : end;
        char line[sizeof output.text];
        const std::size_t length = static_cast<std::size_t>(stop - start);
        std::memcpy(line, start, length);
        line[length] = '\0';
        std::printf("link %d: | %s\n", link, quoted(line));
        start = lf != nullptr ? lf + 1 : end;
    }
    if (output.cut) std::printf("link %d: | (more output, not shown)\n", link);
}

// Probes both links as the daemon's startup wait does, into s.link_names.
// False when a stop signal ended it.
bool report_links(settings::DaemonSettings& s) {
    const char* const* const arguments[base::link_count] = {links::link1_status_arguments,
                                                           links::link2_status_arguments};
    const std::uint32_t use[base::link_count] = {s.use_link1, s.use_link2};
    for (std::size_t link = 0; link < base::link_count; ++link) {
        const int number = static_cast<int>(link) + 1;
        const char* role = link == 0 ? "MOD_QUORLINK_USE_1ST" : "MOD_QUORLINK_USE_2ND";
        std::printf("link %d: %s -v ppp%s (%s: %s=%u)\n", number, links::status_tool_path, link == 0 ? "" : " 2",
                    use[link] != 0 ? "in use" : "not in use", role, static_cast<unsigned>(use[link]));
        char answer[links::probe_line_size];
        links::StatusOutput output;
        if (!links::read_status_answer(links::status_tool_path, arguments[link], answer,
                                       links::probe_time_limit_seconds, -1, base::StopRule::any_stop_ends,
                                       &output)) {
            if (base::stop_requested()) return false;
            std::printf("link %d: the status tool could not be started (no process could be made)\n", number);
            continue;
        }
        print_output(number, output);
        links::apply_probe_line(s.link_names.name[link], answer);
        const char* name = s.link_names.name[link];
        std::printf("link %d: the daemon takes: %s%s\n", number, name[0] != '\0' ? name : "no name",
                    links::link_wanted_at_start(s, static_cast<int>(link)) ? "" : " (not waited for)");
    }
    return true;
}

// The workers running now in this mount namespace (the router's, or the
// sandbox's), each compared with the command line the daemon would run.
void report_running_workers(const supervisor::WorkerArgv& argv) {
    char own_namespace[64] = "";
    const ssize_t own = readlink("/proc/self/ns/mnt", own_namespace, sizeof own_namespace - 1);
    if (own > 0) own_namespace[own] = '\0';
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    unsigned found = 0;
    static char cmdline[64 * 1024];
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        if (own > 0) {
            char other[64] = "";
            std::snprintf(path, sizeof path, "/proc/%s/ns/mnt", entry->d_name);
            const ssize_t got = readlink(path, other, sizeof other - 1);
            if (got <= 0) continue;
            other[got] = '\0';
            if (std::strcmp(other, own_namespace) != 0) continue;
        }
        std::snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::size_t length = 0;
        for (;;) {
            const ssize_t got = read(fd, cmdline + length, sizeof cmdline - length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            length += static_cast<std::size_t>(got);
            if (length == sizeof cmdline) break;
        }
        close(fd);
        if (!check::is_worker_command_line(cmdline, length)) continue;
        ++found;
        if (check::command_line_is(argv, cmdline, length))
            std::printf("running: worker %s: the same command line\n", entry->d_name);
        else
            std::printf("running: worker %s: another command line: a link's name has changed (the daemon "
                        "restarts it within a second), or the settings have changed since the daemon started "
                        "(restart the daemon)\n",
                        entry->d_name);
    }
    closedir(proc);
    if (found == 0) std::printf("running: no worker\n");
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
    facts.settings = report_settings(s, facts.missed_key);
    facts.client_mode = settings::is_client_mode(s);
    std::printf("mode: %s (MOD_QUORLINK_MODE=%u)\n", facts.client_mode ? "client" : "slave",
                static_cast<unsigned>(s.mode));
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
    facts.start = check::start_verdict(facts.client_mode, step);
    std::printf("start: %s\n", check::start_verdict_text(facts.start));

    supervisor::WorkerArgv worker_argv;
    supervisor::build_worker_argv(s, worker_argv);
    static char line[8 * settings::settings_line_buffer_size];
    const std::size_t needed = check::format_command_line(worker_argv, s.password, line, sizeof line);
    std::printf("command: %s%s\n", line, needed >= sizeof line ? " ..." : "");
    report_running_workers(worker_argv);

    const int status = base::stop_requested() ? int{check::exit_interrupted} : check::check_exit_status(facts);
    std::printf("result: %d: %s\n", status, check::exit_status_text(status));
    return status;
}
