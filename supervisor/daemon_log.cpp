/*
 * Sends printf-style messages to syslog through the process-wide connection.
 */
#include "supervisor/daemon_log.h"

#include <cstdarg>

#include <syslog.h>

namespace quorlink::supervisor {

// openlog may keep the identity pointer, so the text must outlive all logging.
void open_daemon_log() { openlog(log_identity, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

void log_notice(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsyslog(LOG_NOTICE, format, arguments);
    va_end(arguments);
}

}  // namespace quorlink::supervisor
