#include "base/daemon_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/sys.h"

namespace quorlink::base {

namespace {

// The main thread and the watcher both log; the lock is held only around
// calls that never wait.
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
LogConnection daemon_log{log_socket_path, -1, 0};

bool connect_as(LogConnection& connection, int type) {
    // Non-blocking: a stream logger whose backlog is full refuses at once
    // rather than holding the daemon in connect().
    const int fd = sys::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, connection.path, sizeof address.sun_path - 1);
    if (sys::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        sys::close(fd);
        return false;
    }
    connection.fd = fd;
    connection.type = type;
    return true;
}

// One attempt. Full: the logger is there but takes nothing now.
enum class SendEnd { sent, full, failed };

SendEnd send_once(LogConnection& connection, const char* datagram, std::size_t length) {
    if (connection.fd < 0) return SendEnd::failed;
    // On a stream the NUL ends the message, as the C library sends it.
    const std::size_t bytes = connection.type == SOCK_STREAM ? length + 1 : length;
    const ssize_t sent = sys::send(connection.fd, datagram, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(bytes)) return SendEnd::sent;
    if (sent >= 0) {
        // Part of a message on a stream: the rest cannot follow without
        // waiting, and the next one would run into it. Start afresh.
        log_disconnect(connection);
        return SendEnd::full;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendEnd::full;
    return SendEnd::failed;
}

}  // namespace

std::size_t format_log_datagram(char* out, std::size_t size, const std::tm& local_time, pid_t pid, const char* text) {
    // Fixed English names: the C library formats the stamp in the C locale.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
    const int written = std::snprintf(out, size, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s", notice_priority,
                                      months[month], local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                                      local_time.tm_sec, log_identity, static_cast<int>(pid), text);
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(written) < size ? static_cast<std::size_t>(written) : size - 1;
}

void log_connect(LogConnection& connection) {
    if (connection.fd >= 0) return;
    // A logger that takes only streams refuses a datagram socket's connect
    // with EPROTOTYPE; then a stream it is.
    if (connect_as(connection, SOCK_DGRAM)) return;
    if (errno == EPROTOTYPE) connect_as(connection, SOCK_STREAM);
}

bool log_send(LogConnection& connection, const char* datagram, std::size_t length) {
    log_connect(connection);
    switch (send_once(connection, datagram, length)) {
    case SendEnd::sent:
        return true;
    case SendEnd::full:
        return false;
    case SendEnd::failed:
        break;
    }
    // Not connected, or the logger went away (a restarted logger has a new
    // socket at the same path): connect again and try once more.
    log_disconnect(connection);
    log_connect(connection);
    if (send_once(connection, datagram, length) == SendEnd::sent) return true;
    log_disconnect(connection);
    return false;
}

void log_disconnect(LogConnection& connection) {
    if (connection.fd >= 0) sys::close(connection.fd);
    connection.fd = -1;
    connection.type = 0;
}

void open_daemon_log() {
    // The time zone is read once here, as the C library's syslog() reads it.
    tzset();
    pthread_mutex_lock(&log_lock);
    log_connect(daemon_log);
    pthread_mutex_unlock(&log_lock);
}

void log_notice(const char* format, ...) {
    char text[log_datagram_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char datagram[log_datagram_size];
    const std::size_t length = format_log_datagram(datagram, sizeof datagram, local, getpid(), text);

    pthread_mutex_lock(&log_lock);
    log_send(daemon_log, datagram, length);
    pthread_mutex_unlock(&log_lock);
}

}  // namespace quorlink::base
