#include "fake_sys/fake_sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "base/stop_latch.h"
#include "fake_sys/fake_world.h"

namespace quorlink::fake {

namespace {

constexpr long long never = LLONG_MAX;
constexpr long long ns_per_ms = 1000000;
// A loop that outlives its script by this much is stopped (and its workers
// ended a minute later), so that a faulty loop fails its row instead of
// hanging the test.
constexpr long long give_up_ns = 3600LL * 1000 * ns_per_ms;

enum class Kind { pidfd, event, pipe_read, pipe_write, log_socket };

struct Descriptor {
    explicit Descriptor(Kind k = Kind::event) : kind(k) {}
    Kind kind;
    pid_t pid = 0;          // pidfd
    bool written = false;   // event
    std::string data;       // pipe_read: what the command prints
    std::size_t taken = 0;  // pipe_read
};

struct Process {
    bool shell = false;
    long long ends_at = never;
    long long term_delay = 0;  // -1: ignores SIGTERM
    bool reaped = false;
};

struct State {
    World world;
    long long now = 0;
    std::vector<bool> delivered;
    std::map<int, Descriptor> fds;
    std::map<pid_t, Process> processes;
    int next_fd = 1000;
    pid_t next_worker = 100;
    pid_t next_shell = 5000;
    int last_pipe_read = -1;
    bool gave_up = false;
    int sleeps = 0;
    int commands = 0;
    int spawn_attempts = 0;
    int pipes = 0;
};

State& state() {
    static State s;
    return s;
}

void record(const std::string& what) {
    state().world.events.push_back(std::to_string(state().now / ns_per_ms) + " " + what);
}

bool deliver_due() {
    State& s = state();
    s.delivered.resize(s.world.signals.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < s.world.signals.size(); ++i) {
        if (s.delivered[i] || s.world.signals[i].first * ns_per_ms > s.now) continue;
        s.delivered[i] = true;
        record("signal " + std::to_string(s.world.signals[i].second));
        base::on_stop_signal(s.world.signals[i].second);
        any = true;
    }
    return any;
}

long long next_signal_at() {
    State& s = state();
    s.delivered.resize(s.world.signals.size(), false);
    long long at = never;
    for (std::size_t i = 0; i < s.world.signals.size(); ++i) {
        if (!s.delivered[i]) at = std::min(at, s.world.signals[i].first * ns_per_ms);
    }
    return at;
}

long long ready_at(int fd) {
    State& s = state();
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return never;
    const Descriptor& d = it->second;
    switch (d.kind) {
    case Kind::pidfd: {
        auto p = s.processes.find(d.pid);
        return p == s.processes.end() ? s.now : p->second.ends_at;
    }
    case Kind::event:
        if (d.written) return s.now;
        return s.world.cancel_at_ms >= 0 ? std::max(s.now, s.world.cancel_at_ms * ns_per_ms) : never;
    case Kind::pipe_read:
        return s.now;
    default:
        return never;
    }
}

int new_fd(Descriptor d) {
    const int fd = state().next_fd++;
    state().fds[fd] = std::move(d);
    return fd;
}

void give_up_if_lost() {
    State& s = state();
    if (s.now < give_up_ns) return;
    if (!s.gave_up) {
        s.gave_up = true;
        record("ran past the script");
        base::on_stop_signal(SIGTERM);
    }
    if (s.now >= give_up_ns + 60 * 1000 * ns_per_ms) {
        for (auto& p : s.processes) p.second.ends_at = std::min(p.second.ends_at, s.now);
    }
}

void signal_process(pid_t pid, int signal_number) {
    State& s = state();
    auto it = s.processes.find(pid);
    if (it == s.processes.end() || it->second.reaped) return;
    Process& p = it->second;
    if (signal_number == SIGKILL) p.ends_at = std::min(p.ends_at, s.now);
    if (signal_number == SIGTERM && p.term_delay >= 0) p.ends_at = std::min(p.ends_at, s.now + p.term_delay);
}

}  // namespace

World& reset() {
    State& s = state();
    // The log socket lives as long as the process, as the daemon's does.
    std::map<int, Descriptor> kept;
    for (auto& [fd, d] : s.fds) {
        if (d.kind == Kind::log_socket) kept[fd] = d;
    }
    s.world = World{};
    s.now = 0;
    s.delivered.clear();
    s.fds = kept;
    s.processes.clear();
    s.next_worker = 100;
    s.next_shell = 5000;
    s.last_pipe_read = -1;
    s.gave_up = false;
    s.sleeps = 0;
    s.commands = 0;
    s.spawn_attempts = 0;
    s.pipes = 0;
    base::stop_latch.store(0);
    return s.world;
}

World& world() { return state().world; }

long now_ms() { return static_cast<long>(state().now / ns_per_ms); }

int open_descriptors() {
    int count = 0;
    for (auto& [fd, d] : state().fds) {
        if (d.kind != Kind::log_socket) ++count;
    }
    return count;
}

int unreaped_children() {
    int count = 0;
    for (auto& [pid, p] : state().processes) {
        if (!p.reaped) ++count;
    }
    return count;
}

}  // namespace quorlink::fake

namespace quorlink::sys {

using fake::Descriptor;
using fake::Kind;
using fake::never;
using fake::ns_per_ms;
using fake::record;
using fake::state;

int close(int fd) {
    fake::deliver_due();
    if (state().fds.erase(fd) == 0) {
        record("close of an unknown descriptor " + std::to_string(fd));
        errno = EBADF;
        return -1;
    }
    return 0;
}

int socket(int, int, int) { return fake::new_fd(Descriptor(Kind::log_socket)); }

int connect(int, const sockaddr*, socklen_t) { return 0; }

ssize_t send(int, const void* data, size_t size, int) {
    std::string datagram(static_cast<const char*>(data), size);
    const std::size_t text = datagram.find("]: ");
    record("log " + (text == std::string::npos ? datagram : datagram.substr(text + 3)));
    return static_cast<ssize_t>(size);
}

int eventfd(unsigned, int) { return fake::new_fd(Descriptor(Kind::event)); }

ssize_t write(int fd, const void*, size_t size) {
    fake::deliver_due();
    auto it = state().fds.find(fd);
    if (it == state().fds.end() || it->second.kind != Kind::event) {
        errno = EBADF;
        return -1;
    }
    it->second.written = true;
    record("watcher cancel");
    return static_cast<ssize_t>(size);
}

int kill(pid_t pid, int signal_number) {
    fake::deliver_due();
    auto it = state().processes.find(pid);
    // The probe's commands and their groups are not this test's business.
    if (pid > 0 && it != state().processes.end() && !it->second.shell)
        record("kill " + std::to_string(pid) + " " + std::to_string(signal_number));
    if (pid > 0) fake::signal_process(pid, signal_number);
    return 0;
}

int pidfd_open(pid_t pid) {
    if (!state().world.pidfds) {
        errno = ENOSYS;
        return -1;
    }
    Descriptor d(Kind::pidfd);
    d.pid = pid;
    return fake::new_fd(d);
}

int pidfd_send_signal(int pidfd, int signal_number) {
    auto it = state().fds.find(pidfd);
    if (it == state().fds.end() || it->second.kind != Kind::pidfd) {
        errno = EBADF;
        return -1;
    }
    record("pidfd signal " + std::to_string(it->second.pid) + " " + std::to_string(signal_number));
    fake::signal_process(it->second.pid, signal_number);
    return 0;
}

namespace {

pid_t start_worker() {
    auto& workers = state().world.workers;
    if (workers.empty()) {
        record("start beyond the script");
        base::on_stop_signal(SIGTERM);
        errno = EAGAIN;
        return -1;
    }
    const fake::WorkerScript script = workers.front();
    workers.pop_front();
    if (script.start_fails) {
        record("start failed");
        errno = EAGAIN;
        return -1;
    }
    const pid_t pid = state().next_worker++;
    fake::Process p;
    p.ends_at = script.runs_ms >= 0 ? state().now + script.runs_ms * ns_per_ms : never;
    p.term_delay = script.ends_after_term_ms >= 0 ? script.ends_after_term_ms * ns_per_ms : -1;
    state().processes[pid] = p;
    record("start " + std::to_string(pid));
    return pid;
}

}  // namespace

pid_t waitpid(pid_t pid, int* status, int options) {
    fake::deliver_due();
    auto it = state().processes.find(pid);
    if (it == state().processes.end() || it->second.reaped) {
        errno = ECHILD;
        return -1;
    }
    fake::Process& p = it->second;
    if (p.ends_at > state().now) {
        if ((options & WNOHANG) != 0) return 0;
        state().now = p.ends_at;  // a blocking wait: only shells, which end at once
    }
    p.reaped = true;
    if (!p.shell) record("reap " + std::to_string(pid));
    if (status != nullptr) *status = 0;
    return pid;
}

int waitid(idtype_t, id_t id, siginfo_t* info, int) {
    auto it = state().processes.find(static_cast<pid_t>(id));
    if (it == state().processes.end() || it->second.ends_at > state().now) return 0;
    info->si_pid = static_cast<pid_t>(id);
    return 0;
}

int pipe2(int fds[2], int) {
    fake::deliver_due();
    const int nth = ++state().pipes;
    for (const auto& [pipe, error] : state().world.pipe_fails) {
        if (pipe != nth) continue;
        record("no pipe " + std::to_string(error));
        errno = error;
        return -1;
    }
    fds[0] = fake::new_fd(Descriptor(Kind::pipe_read));
    fds[1] = fake::new_fd(Descriptor(Kind::pipe_write));
    state().last_pipe_read = fds[0];
    return 0;
}

namespace {

std::string join_words(char* const argv[]) {
    std::string words;
    for (int i = 0; argv[i] != nullptr; ++i) words += (i == 0 ? "" : " ") + std::string(argv[i]);
    return words;
}

// Only the status tool, asked exactly as the router's takes it, answers.
int start_status_tool(pid_t* pid, const char* path, char* const argv[]) {
    const std::string words = std::string(path) + " " + join_words(argv);
    const bool link1 = words == "/usr/bin/status /usr/bin/status -v ppp";
    const bool link2 = words == "/usr/bin/status /usr/bin/status -v ppp 2";
    if (!link1 && !link2) {
        record("spawn of " + words);
        return ENOENT;
    }
    const auto& fails = state().world.spawn_fails;
    if (std::find(fails.begin(), fails.end(), ++state().spawn_attempts) != fails.end()) {
        record(link2 ? "probe link2 cannot be started" : "probe link1 cannot be started");
        return EAGAIN;
    }
    record(link2 ? "probe link2" : "probe link1");
    auto& answers = link2 ? state().world.link2_answers : state().world.link1_answers;
    std::string answer;
    if (answers.empty()) {
        record("probe beyond the script");
        base::on_stop_signal(SIGTERM);
    } else {
        answer = answers.front();
        answers.pop_front();
    }
    // The scripted answer is the third field of the tool's "Interface" line.
    auto it = state().fds.find(state().last_pipe_read);
    if (it != state().fds.end() && !answer.empty())
        it->second.data = "PPP connection\n  State     : up\n  Interface : " + answer + "  Uptime : 0 s\n";
    if (++state().commands == state().world.stop_in_command) {
        record("signal 15");
        base::on_stop_signal(SIGTERM);
    }
    if (state().commands == state().world.cancel_in_command) {
        // The supervisor writes the watcher's end request while this
        // command runs.
        record("cancel");
        for (auto& entry : state().fds)
            if (entry.second.kind == Kind::event) entry.second.written = true;
    }
    fake::Process shell;
    shell.shell = true;
    shell.ends_at = state().now;  // the command ends as soon as it has printed
    *pid = state().next_shell++;
    state().processes[*pid] = shell;
    return 0;
}

}  // namespace

base::ChildStarted start_child(const base::ChildStart& child) {
    fake::deliver_due();
    if (std::string(child.path) == "/opt/quorLink/bin/loadbalance") return {start_worker(), 0};
    pid_t pid = -1;
    const int failed = start_status_tool(&pid, child.path, const_cast<char* const*>(child.arguments));
    if (failed != 0) {
        errno = failed;
        return {-1, 0};
    }
    return {pid, 0};
}

ssize_t read(int fd, void* buffer, size_t size) {
    auto it = state().fds.find(fd);
    if (it == state().fds.end() || it->second.kind != Kind::pipe_read) {
        errno = EBADF;
        return -1;
    }
    Descriptor& d = it->second;
    const std::size_t n = std::min(size, d.data.size() - d.taken);
    std::memcpy(buffer, d.data.data() + d.taken, n);
    d.taken += n;
    return static_cast<ssize_t>(n);
}

namespace {

int mark_ready(pollfd* fds, nfds_t count) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd >= 0 && fake::ready_at(fds[i].fd) <= state().now) {
            fds[i].revents = POLLIN;
            ++ready;
        }
    }
    return ready;
}

}  // namespace

int poll(pollfd* fds, nfds_t count, int) { return mark_ready(fds, count); }

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t*) {
    if (fake::deliver_due()) {
        errno = EINTR;
        return -1;
    }
    if (const int ready = mark_ready(fds, count)) return ready;
    long long wake = timeout != nullptr ? state().now + timeout->tv_sec * 1000000000LL + timeout->tv_nsec : never;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd >= 0) wake = std::min(wake, fake::ready_at(fds[i].fd));
    }
    wake = std::min(wake, fake::next_signal_at());
    // A wait with no timeout that nothing can end would never return: the
    // loop has outlived its script.
    if (wake == never) wake = std::max(state().now, fake::give_up_ns);
    const int sleep = ++state().sleeps;
    if (state().world.record_sleeps) {
        record(timeout != nullptr
                   ? "sleep " + std::to_string((timeout->tv_sec * 1000000000LL + timeout->tv_nsec) / ns_per_ms)
                   : std::string("sleep without timeout"));
    }
    for (const auto& [nth, signal_number] : state().world.signals_in_sleep) {
        if (nth != sleep) continue;
        state().now += (wake - state().now) / 2;
        record("signal " + std::to_string(signal_number));
        base::on_stop_signal(signal_number);
        errno = EINTR;
        return -1;
    }
    state().now = std::max(state().now, wake);
    fake::give_up_if_lost();
    if (fake::deliver_due()) {
        errno = EINTR;
        return -1;
    }
    return mark_ready(fds, count);
}

int nanosleep(const timespec* duration, timespec*) {
    pollfd none{-1, 0, 0};
    return sys::ppoll(&none, 1, duration, nullptr) < 0 ? -1 : 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t*, void* (*body)(void*), void* argument) {
    if (state().world.thread_fails) {
        record("watcher not created");
        return EAGAIN;
    }
    state().world.watcher_body = body;
    state().world.watcher_argument = argument;
    *thread = pthread_t{};
    record("watcher created");
    return 0;
}

int pthread_join(pthread_t, void**) {
    record("watcher joined");
    return 0;
}

timespec monotonic_now() {
    const long long now = state().now;
    return timespec{static_cast<time_t>(now / 1000000000LL), static_cast<long>(now % 1000000000LL)};
}

}  // namespace quorlink::sys
