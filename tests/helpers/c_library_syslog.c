/* Sends one notice through the C library's own syslog(), opened the way the
 * daemon's log was opened before it had a sender of its own: the end-to-end
 * tests compare the daemon's datagrams with this one, byte for byte but for
 * the time stamp and the pid.
 *
 *   c_library_syslog TEXT
 */
#include <syslog.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    openlog("quorLinkd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_NOTICE, "%s", argv[1]);
    closelog();
    return 0;
}
