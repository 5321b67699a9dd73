// The watcher's verdict: which wanted link, if any, now shows a name other
// than the one the worker was started with.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/link_names.h"
#include "links/link_watcher.h"
#include "settings/daemon_settings.h"

namespace {

using quorlink::links::changed_link;
using quorlink::links::watch_links;
using quorlink::links::WatchHooks;
using quorlink::links::LinkNames;
using quorlink::settings::DaemonSettings;

LinkNames names(const char* link1, const char* link2) {
    LinkNames n;
    std::memset(&n, 0, sizeof n);
    std::strcpy(n.name[0], link1);
    std::strcpy(n.name[1], link2);
    return n;
}

TEST(WatchChangedLink, Decides) {
    constexpr int none = -1;
    constexpr int link1 = 0;
    constexpr int link2 = 1;
    const struct {
        const char* what;
        std::uint32_t use_link1;
        std::uint32_t use_link2;
        LinkNames started;
        LinkNames current;
        int expected;
    } cases[] = {
        {"link 1 renamed", 1, 0, names("ppp0", ""), names("ppp1", ""), link1},
        {"link 1 unchanged", 1, 0, names("ppp0", ""), names("ppp0", ""), none},
        {"link 1 in other case", 1, 0, names("ppp0", ""), names("PPP0", ""), none},
        {"link 1 down", 1, 0, names("ppp0", ""), names("", ""), none},
        {"link 1 renamed, not used", 0, 1, names("ppp0", "usb0"), names("ppp1", "usb0"), none},
        {"link 2 renamed", 0, 1, names("", "usb0"), names("", "usb1"), link2},
        {"link 2 in other case", 1, 1, names("ppp0", "usb0"), names("ppp0", "USB0"), none},
        {"link 2 down", 1, 1, names("ppp0", "usb0"), names("ppp0", ""), none},
        {"link 2 late", 1, 1, names("ppp0", ""), names("ppp0", "usb0"), link2},
        {"link 2 late, not used", 1, 0, names("ppp0", ""), names("ppp0", "usb0"), none},
        {"link 1 late", 1, 1, names("", "usb0"), names("ppp0", "usb0"), link1},
        {"both down at start and now", 1, 1, names("", ""), names("", ""), none},
        {"both renamed: link 1 first", 1, 1, names("ppp0", "usb0"), names("ppp1", "usb1"), link1},
        {"both renamed, only link 2 used", 0, 1, names("ppp0", "usb0"), names("ppp1", "usb1"), link2},
        {"neither flag set, both renamed", 0, 0, names("ppp0", "usb0"), names("ppp1", "usb1"), none},
        {"neither flag set, both late", 0, 0, names("", ""), names("ppp0", "usb0"), none},
        {"any non-zero flag", 7, 4294967295u, names("ppp0", "usb0"), names("ppp0", "usb1"), link2},
        {"15 characters, last differs", 1, 0, names("abcdefghijklmno", ""), names("abcdefghijklmnp", ""), link1},
        {"15 characters, case differs", 1, 0, names("abcdefghijklmno", ""), names("ABCDEFGHIJKLMNO", ""), none},
        {"longer name with same start", 1, 0, names("ppp1", ""), names("ppp10", ""), link1},
        {"shorter name with same start", 1, 0, names("ppp10", ""), names("ppp1", ""), link1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonSettings settings{};
        settings.mode = 2;
        settings.use_link1 = c.use_link1;
        settings.use_link2 = c.use_link2;
        settings.link_names = c.started;
        EXPECT_EQ(changed_link(settings, c.current), c.expected);
    }
}

// The watcher's loop with scripted probes. Each pass sets the slots it names
// (nullptr: the command could not be started, the slot stays as it was) and
// is made to its end or abandoned; after the script the watcher is
// cancelled in its sleep. current starts with what the previous run's
// watcher left in it: link 2 as usb1, while this run was started with usb2.
struct ScriptedPass {
    const char* link1;
    const char* link2;
    bool complete;
};

struct ScriptedWatch {
    std::vector<ScriptedPass> passes;
    std::size_t next = 0;
    bool cancelled_now = false;
    std::vector<std::string> log;
    int signals = 0;
    bool worker = true;
};

WatchHooks scripted_hooks(ScriptedWatch& watch) {
    return WatchHooks{
        [](LinkNames& names, void* context) {
            auto& w = *static_cast<ScriptedWatch*>(context);
            const ScriptedPass pass = w.passes[w.next++];
            if (pass.link1 != nullptr) std::strcpy(names.name[0], pass.link1);
            if (pass.link2 != nullptr) std::strcpy(names.name[1], pass.link2);
            // An abandoned pass is a cancelled one.
            if (!pass.complete) w.cancelled_now = true;
            return pass.complete;
        },
        [](const char* line, void* context) { static_cast<ScriptedWatch*>(context)->log.push_back(line); },
        [](void* context) { return static_cast<ScriptedWatch*>(context)->worker; },
        [](void* context) { ++static_cast<ScriptedWatch*>(context)->signals; },
        [](void* context) {
            auto& w = *static_cast<ScriptedWatch*>(context);
            if (w.next == w.passes.size()) w.cancelled_now = true;
            return !w.cancelled_now;
        },
        [](void* context) { return static_cast<ScriptedWatch*>(context)->cancelled_now; },
        &watch,
    };
}

TEST(WatchLoop, ComparesOnlyWholePassesAgainstThisRunsNames) {
    const std::vector<std::string> rename1 = {"change of ppp interface name was detected",
                                              "sending SIGKILL to loadbalance"};
    const std::vector<std::string> rename2 = {"change of usb interface name was detected",
                                              "sending SIGKILL to loadbalance"};
    const struct {
        const char* what;
        std::vector<ScriptedPass> passes;
        bool worker;
        std::vector<std::string> log;
        int signals;
        std::size_t passes_made;
    } cases[] = {
        {"nothing changes", {{"ppp0", "usb2", true}, {"ppp0", "usb2", true}}, true, {}, 0, 2},
        // The stop came in the first pass, link 2 was never asked: the
        // previous run's usb1 is not this run's name and no change.
        {"abandoned pass, link 2 not asked", {{"ppp0", nullptr, false}}, true, {}, 0, 1},
        // Nothing of an abandoned pass counts, not even what it did read.
        {"abandoned pass after a read rename", {{"ppp9", nullptr, false}}, true, {}, 0, 1},
        {"link 2's command cannot be started", {{"ppp0", nullptr, true}, {"ppp0", nullptr, true}}, true, {}, 0, 2},
        {"link 2 renamed", {{"ppp0", nullptr, true}, {"ppp0", "usb3", true}}, true, rename2, 1, 2},
        {"link 1 renamed: the watcher ends", {{"ppp1", "usb3", true}, {"ppp0", "usb2", true}}, true, rename1, 1, 1},
        {"renamed, no worker: goes on",
         {{"ppp1", "usb2", true}, {"ppp1", "usb2", true}},
         false,
         {rename1[0], rename1[0]},
         0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonSettings settings{};
        settings.mode = 2;
        settings.use_link1 = 1;
        settings.use_link2 = 1;
        settings.link_names = names("ppp0", "usb2");
        LinkNames current = names("ppp0", "usb1");
        ScriptedWatch watch;
        watch.passes = c.passes;
        watch.worker = c.worker;
        watch_links(settings, current, scripted_hooks(watch));
        EXPECT_EQ(watch.log, c.log);
        EXPECT_EQ(watch.signals, c.signals);
        EXPECT_EQ(watch.next, c.passes_made);
    }
}

}  // namespace
