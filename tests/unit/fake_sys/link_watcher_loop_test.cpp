// The watcher's loop over the fake system calls: its status commands print
// a scripted answer per pass, its one-second sleep is a fake one, and its
// cancel request comes at a scripted fake time. The run was started with
// ppp0 and usb2; what a previous run's watcher saw (usb1) must not count.

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "fake_sys/fake_world.h"
#include "links/link_watcher.h"
#include "settings/daemon_settings.h"

namespace {

using quorlink::links::WatcherArgument;
using quorlink::settings::DaemonSettings;
using Events = std::vector<std::string>;

struct WatchCase {
    const char* what;
    std::vector<std::string> link1;  // each pass's answer of the link 1 command
    std::vector<std::string> link2;
    long cancel_at_ms;
    bool pidfd;
    Events expected;
    std::vector<int> spawn_fails = {};  // status commands that cannot be started
    int cancel_in_command = 0;          // the end request comes while this command runs
};

TEST(WatchLoop, ProbesEachSecondAndSignalsOnceOnAChange) {
    const WatchCase cases[] = {
        {"nothing changes, cancelled in the third sleep",
         {"ppp0\n", "ppp0\n", "ppp0\n"},
         {"usb2\n", "usb2\n", "usb2\n"},
         2500,
         true,
         {"0 probe link1", "0 probe link2", "1000 probe link1", "1000 probe link2", "2000 probe link1",
          "2000 probe link2"}},
        {"a link that goes down is no change",
         {"ppp0\n", "N/A\n"},
         {"", "usb2\n"},
         1500,
         true,
         {"0 probe link1", "0 probe link2", "1000 probe link1", "1000 probe link2"}},
        {"link 2 renamed in the second pass",
         {"ppp0\n", "ppp0\n"},
         {"usb2\n", "usb3\n"},
         -1,
         true,
         {"0 probe link1", "0 probe link2", "1000 probe link1", "1000 probe link2",
          "1000 log change of usb interface name was detected", "1000 log sending SIGKILL to loadbalance",
          "1000 pidfd signal 100 15"}},
        {"both renamed: link 1 only, one signal, the watcher ends",
         {"ppp1\n"},
         {"usb3\n"},
         -1,
         true,
         {"0 probe link1", "0 probe link2", "0 log change of ppp interface name was detected",
          "0 log sending SIGKILL to loadbalance", "0 pidfd signal 100 15"}},
        {"other case is no change; without pidfds the pid is signalled",
         {"PPP0\n", "ppp7\n"},
         {"USB2\n", "usb2\n"},
         -1,
         false,
         {"0 probe link1", "0 probe link2", "1000 probe link1", "1000 probe link2",
          "1000 log change of ppp interface name was detected", "1000 log sending SIGKILL to loadbalance",
          "1000 kill 100 15"}},
        // The slot a command leaves as it was holds this run's name, never
        // the previous run's usb1: no change is seen in either row.
        {"a pass abandoned before link 2 is asked compares nothing",
         {"ppp0\n"},
         {"usb2\n"},
         -1,
         true,
         {"0 probe link1", "0 cancel"},
         {},
         1},
        {"a pass abandoned during link 2's command compares nothing, not even link 1's new name",
         {"ppp1\n"},
         {"usb2\n"},
         -1,
         true,
         {"0 probe link1", "0 probe link2", "0 cancel"},
         {},
         2},
        {"link 2's command cannot be started: its slot keeps this run's name",
         {"ppp0\n", "ppp0\n"},
         {"usb2\n"},
         1500,
         true,
         {"0 probe link1", "0 probe link2 cannot be started", "1000 probe link1", "1000 probe link2"},
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A previous run's watcher saw link 2 as usb1.
        auto& before = quorlink::fake::reset();
        DaemonSettings settings{};
        settings.mode = 2;
        settings.use_link1 = 1;
        settings.use_link2 = 1;
        std::strcpy(settings.link_names.name[0], "ppp0");
        std::strcpy(settings.link_names.name[1], "usb1");
        before.link1_answers = {"ppp0\n"};
        before.link2_answers = {"usb1\n"};
        before.cancel_at_ms = 500;
        WatcherArgument previous{&settings, quorlink::sys::eventfd(0, 0), 99, -1};
        quorlink::links::watch_links(previous);
        quorlink::sys::close(previous.cancel_fd);

        auto& world = quorlink::fake::reset();
        std::strcpy(settings.link_names.name[1], "usb2");
        world.link1_answers.assign(c.link1.begin(), c.link1.end());
        world.link2_answers.assign(c.link2.begin(), c.link2.end());
        world.cancel_at_ms = c.cancel_at_ms;
        world.spawn_fails = c.spawn_fails;
        world.cancel_in_command = c.cancel_in_command;
        world.workers = {{false, -1, -1}};
        const char* const worker_words[] = {"/opt/quorLink/bin/loadbalance", nullptr};
        const pid_t worker =
            quorlink::sys::start_child({worker_words[0], worker_words, -1, false, SIGTERM, false, false}).pid;
        world.events.clear();
        const int worker_fd = c.pidfd ? quorlink::sys::pidfd_open(worker) : -1;
        WatcherArgument run{&settings, quorlink::sys::eventfd(0, 0), worker, worker_fd};
        // The real thread entry, run on this thread.
        EXPECT_EQ(quorlink::links::watch_links(static_cast<void*>(&run)), nullptr);
        EXPECT_EQ(world.events, c.expected);
        quorlink::sys::close(run.cancel_fd);
        if (worker_fd >= 0) quorlink::sys::close(worker_fd);
        EXPECT_EQ(quorlink::fake::open_descriptors(), 0) << "a descriptor is left open";
    }
}

}  // namespace
