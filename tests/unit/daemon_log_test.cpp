// The daemon's own syslog sender: the datagram it forms, and a connection
// that never waits, follows a logger that restarts or comes late, and falls
// back to a stream where the logger takes only streams.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/daemon_log.h"
#include "unit_test_support.h"

namespace {

using quorlink::base::format_log_datagram;
using quorlink::base::log_connect;
using quorlink::base::log_disconnect;
using quorlink::base::log_send;
using quorlink::base::LogConnection;

std::tm at(int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// What glibc's syslog() sends for this daemon (its "%h %e %T " stamp in the
// C locale), with no line end.
TEST(LogDatagram, IsWhatTheCLibrarySends) {
    const struct {
        std::tm time;
        int pid;
        const char* text;
        const char* expected;
    } cases[] = {
        {at(0, 5, 3, 4, 5), 123, "starting quorLink", "<29>Jan  5 03:04:05 quorLinkd[123]: starting quorLink"},
        {at(11, 31, 23, 59, 59), 4194304, "Found ppp0", "<29>Dec 31 23:59:59 quorLinkd[4194304]: Found ppp0"},
        {at(6, 10, 0, 0, 0), 1, "", "<29>Jul 10 00:00:00 quorLinkd[1]: "},
    };
    for (const auto& c : cases) {
        char out[quorlink::base::log_datagram_size];
        const std::size_t length = format_log_datagram(out, sizeof out, c.time, c.pid, c.text);
        EXPECT_EQ(std::string(out, length), c.expected);
        EXPECT_EQ(std::strlen(out), length);
    }
    // Too long for the buffer: cut, and still terminated.
    char small[16];
    EXPECT_EQ(format_log_datagram(small, sizeof small, at(0, 1, 0, 0, 0), 1, "long text"), sizeof small - 1);
    EXPECT_EQ(std::string(small), "<29>Jan  1 00:0");
}

// A logger's socket at a path of the test's own.
class Logger {
public:
    Logger(const std::string& path, int type) {
        fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        unlink(path.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              (type != SOCK_STREAM || listen(fd_, 4) == 0);
    }
    ~Logger() {
        if (accepted_ >= 0) close(accepted_);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    // The next message, or "(nothing)" after two seconds.
    std::string receive() {
        int from = fd_;
        if (stream()) {
            if (accepted_ < 0 && wait_readable(fd_)) accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            from = accepted_;
        }
        if (from < 0 || !wait_readable(from)) return "(nothing)";
        char buffer[2048];
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "(nothing)";
    }

private:
    bool stream() const {
        int type = 0;
        socklen_t size = sizeof type;
        getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size);
        return type == SOCK_STREAM;
    }
    static bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 2000) > 0;
    }
    int fd_ = -1;
    int accepted_ = -1;
    bool ok_ = false;
};

TEST(LogConnection, ReachesDatagramAndStreamLoggers) {
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("log");
    const int descriptors_before = quorlink::unit_test::count_open_descriptors();
    {
        LogConnection connection{path.c_str(), -1, 0};
        // No logger yet: nothing is connected, nothing waits, the line is lost.
        log_connect(connection);
        EXPECT_EQ(connection.fd, -1);
        EXPECT_FALSE(log_send(connection, "early", 5));

        // A logger that comes late is found at the next line.
        auto late = std::make_unique<Logger>(path, SOCK_DGRAM);
        ASSERT_TRUE(late->ok());
        EXPECT_TRUE(log_send(connection, "late", 4));
        EXPECT_EQ(late->receive(), "late");
        EXPECT_EQ(connection.type, SOCK_DGRAM);

        // A logger that restarts has a new socket at the same path.
        late.reset();
        Logger restarted(path, SOCK_DGRAM);
        ASSERT_TRUE(restarted.ok());
        EXPECT_TRUE(log_send(connection, "after restart", 13));
        EXPECT_EQ(restarted.receive(), "after restart");
        log_disconnect(connection);
    }
    {
        // A logger that takes only streams: each message ends with a NUL.
        Logger streams(path, SOCK_STREAM);
        ASSERT_TRUE(streams.ok());
        LogConnection connection{path.c_str(), -1, 0};
        log_connect(connection);
        EXPECT_EQ(connection.type, SOCK_STREAM);
        EXPECT_TRUE(log_send(connection, "stream", 6));
        EXPECT_EQ(streams.receive(), std::string("stream", 7));
        log_disconnect(connection);
    }
    EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "a descriptor is left open";
}

// A logger that is there but reads nothing: once its queue is full, lines
// are dropped at once instead of waited for (a blocking sender would hang
// this test), and the connection stays, so reading resumes where it was.
TEST(LogConnection, DropsWhatAFullLoggerCannotTake) {
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("log");
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagrams" : "stream");
        Logger stalled(path, type);
        ASSERT_TRUE(stalled.ok());
        LogConnection connection{path.c_str(), -1, 0};
        const std::string line(900, 'x');
        int taken = 0;
        int dropped = 0;
        for (int i = 0; i < 5000 && dropped < 20; ++i) {
            if (log_send(connection, line.c_str(), line.size())) {
                ++taken;
            } else {
                ++dropped;
            }
        }
        EXPECT_GT(taken, 0);
        EXPECT_EQ(dropped, 20) << "the queue never filled";
        log_disconnect(connection);
    }
}

}  // namespace
