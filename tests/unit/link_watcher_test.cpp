// The watcher's verdict: which wanted link, if any, now shows a name other
// than the one the worker was started with. Its loop is driven through the
// fake system calls, in fake_sys/link_watcher_loop_test.cpp.

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "base/link_names.h"
#include "links/link_watcher.h"
#include "settings/daemon_settings.h"

namespace {

using quorlink::links::changed_link;
using quorlink::base::LinkNames;
using quorlink::settings::DaemonSettings;

// Builds the two-name record for a table row, with an empty string standing for a link that has no
// name. The bytes are zeroed first, so nothing indeterminate follows a short name. strcpy checks
// no length: each argument must fit its array with the closing NUL, and the longest here has 15
// characters.
LinkNames names(const char* link1, const char* link2) {
    LinkNames n;
    std::memset(&n, 0, sizeof n);
    std::strcpy(n.name[0], link1);
    std::strcpy(n.name[1], link2);
    return n;
}

// A link counts as changed when its flag is non-zero, its current name is not empty and that name
// differs from the started one by more than ASCII case. Thus "" to "usb0" is a change, while
// "usb0" to "" or to "USB0" is none. When both links qualify, link 1 is reported.
TEST(WatchChangedLink, Decides) {
    // The verdicts for links 1 and 2 equal their indexes in LinkNames::name, so "no change" needs
    // a value outside 0 and 1.
    constexpr int none = -1;
    constexpr int link1 = 0;
    constexpr int link2 = 1;
    const struct {
        const char* what;
        // Full-width integers instead of bool let a row pass 7 or 4294967295 as a set flag.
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
        // The mode is the same for every row, so the table shows nothing about other modes.
        settings.mode = 2;
        settings.use_link1 = c.use_link1;
        settings.use_link2 = c.use_link2;
        settings.link_names = c.started;
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
        EXPECT_EQ(changed_link(settings, c.current), c.expected);
    }
}

}  // namespace
