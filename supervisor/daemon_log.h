#pragma once

namespace quorlink::supervisor {

constexpr const char log_identity[] = "quorLinkd";

// Opens the system log once, with the connection made at once (LOG_NDELAY) so
// that the socket exists before any worker is started.
void open_daemon_log();

// Every message of the daemon is a notice.
void log_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorlink::supervisor
