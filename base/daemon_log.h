#pragma once

#include <cstddef>
#include <ctime>

#include <sys/types.h>

namespace quorlink::base {

constexpr const char log_identity[] = "quorLinkd";
constexpr const char log_socket_path[] = "/dev/log";
// LOG_DAEMON (24) | LOG_NOTICE (5): every message of the daemon is a notice.
constexpr int notice_priority = 29;
// Longer messages are cut; the daemon's own are far shorter.
constexpr std::size_t log_datagram_size = 1024;

// Opens the system log once, at start, with the connection made at once so
// that the socket exists before any worker is started.
void open_daemon_log();

// Every message of the daemon is a notice. A line the logger cannot take at
// once is dropped: a logger that has stopped reading must never hold up the
// supervision (a stop, a restart, the watcher's signal).
void log_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The datagram of one message, as the C library's syslog() forms it for
// this daemon: "<29>", the local time as "Mmm dd hh:mm:ss " (the day padded
// with a blank, English month names), "quorLinkd[PID]: " and the text, with
// no line end and no terminator. Returns its length (the text cut so that
// it fits size - 1 bytes; out is always terminated).
std::size_t format_log_datagram(char* out, std::size_t size, const std::tm& local_time, pid_t pid, const char* text);

// A connection to a logger's socket, as the C library keeps one: a datagram
// socket, or a stream socket where the logger only takes streams (a stream
// message ends with a NUL byte, as there). Never blocks.
struct LogConnection {
    const char* path;
    int fd;    // -1 while not connected
    int type;  // SOCK_DGRAM or SOCK_STREAM while connected
};

// Connects if it can; a logger that is not there yet is tried again at the
// next line.
void log_connect(LogConnection& connection);
// Sends one datagram without waiting. A logger that has gone away (or
// restarted) is reconnected and the line sent once more; a full queue drops
// the line. Returns true when the line was taken.
bool log_send(LogConnection& connection, const char* datagram, std::size_t length);
void log_disconnect(LogConnection& connection);

}  // namespace quorlink::base
