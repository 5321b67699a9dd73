// The startup link wait, driven through its hooks: a scripted probe (one state
// of the two links per call), a pause that only records what it was asked,
// a log recorder and a stop flag raised at a scripted point. Each row checks
// the whole sequence of probes, pauses and log lines, and the names left.
//
// The fake pause returns at once, which is exactly what a pause cut short by
// a signal looks like to the wait: every long pause here counts toward the
// countdown although none lasted its five seconds.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/link_names.h"
#include "links/startup_wait.h"
#include "settings/daemon_settings.h"

namespace {

using quorlink::links::LinkNames;
using quorlink::links::wait_for_links;
using quorlink::links::WaitHooks;
using quorlink::settings::DaemonSettings;
using Events = std::vector<std::string>;
using Names = std::pair<std::string, std::string>;

struct Script {
    std::vector<Names> probes;  // what each probe call finds, in order
    int stop_in_probe = 0;      // raise the stop flag during this probe call (1-based), 0: never
    int stop_in_pause = 0;      // the same for pause calls
};

// Records every effect the wait has, in order.
class FakeWorld {
public:
    explicit FakeWorld(Script script) : script_(std::move(script)) {}

    WaitHooks hooks() {
        return WaitHooks{
            [](LinkNames& names, void* self) { static_cast<FakeWorld*>(self)->probe(names); },
            [](unsigned seconds, void* self) { static_cast<FakeWorld*>(self)->pause(seconds); },
            [](const char* line, void* self) { static_cast<FakeWorld*>(self)->events.push_back(std::string("log ") + line); },
            [](void* self) { return static_cast<FakeWorld*>(self)->stop; },
            this,
        };
    }

    // Starts the next call of the wait with a new script; events accumulate.
    void rescript(Script script) {
        script_ = std::move(script);
        probes_ = pauses_ = 0;
        stop = false;
    }

    Events events;
    bool stop = false;

private:
    void probe(LinkNames& names) {
        ++probes_;
        if (probes_ > static_cast<int>(script_.probes.size())) {
            // A wait that goes on past its script would otherwise spin forever.
            events.push_back("probe beyond the script");
            stop = true;
            return;
        }
        events.push_back("probe");
        const Names& found = script_.probes[static_cast<std::size_t>(probes_ - 1)];
        std::memset(&names, 0, sizeof names);
        std::strncpy(names.name[0], found.first.c_str(), sizeof names.name[0] - 1);
        std::strncpy(names.name[1], found.second.c_str(), sizeof names.name[1] - 1);
        if (probes_ == script_.stop_in_probe) stop = true;
    }

    void pause(unsigned seconds) {
        ++pauses_;
        events.push_back("pause " + std::to_string(seconds));
        if (pauses_ == script_.stop_in_pause) stop = true;
    }

    Script script_;
    int probes_ = 0;
    int pauses_ = 0;
};

DaemonSettings client_settings(std::uint32_t use_link1, std::uint32_t use_link2) {
    DaemonSettings settings{};
    settings.mode = 2;
    settings.use_link1 = use_link1;
    settings.use_link2 = use_link2;
    std::strcpy(settings.link_names.name[0], "old0");
    std::strcpy(settings.link_names.name[1], "old1");
    return settings;
}

Names left_names(const DaemonSettings& settings) {
    return {settings.link_names.name[0], settings.link_names.name[1]};
}

const Names none{"", ""};
const Names link1_only{"ppp0", ""};
const Names link2_only{"", "usb0"};
const Names both{"ppp0", "usb0"};

const std::string waiting = "log Waiting for interfaces";
const std::string probe = "probe";
const std::string short_pause = "pause 1";
const std::string long_pause = "pause 5";
const std::string found_link1 = "log Found ppp0";
const std::string found_link2 = "log Found usb0";

struct WaitCase {
    const char* name;
    std::uint32_t use_link1;
    std::uint32_t use_link2;
    Script script;
    Events expected;
    Names names_left;
};

const WaitCase wait_cases[] = {
    {"both_up_at_once", 1, 1, {{both}}, {waiting, probe, found_link1, found_link2}, both},
    {"link2_never_comes", 1, 1, {{link1_only, link1_only, link1_only}},
     {waiting, probe, long_pause, probe, long_pause, probe, long_pause, found_link1}, link1_only},
    {"link1_never_comes", 1, 1, {{link2_only, link2_only, link2_only}},
     {waiting, probe, long_pause, probe, long_pause, probe, long_pause, found_link2}, link2_only},
    {"neither_then_link1", 1, 1, {{none, none, link1_only, link1_only, link1_only}},
     {waiting, probe, short_pause, probe, short_pause, probe, long_pause, probe, long_pause, probe, long_pause,
      found_link1},
     link1_only},
    // Once one link has been seen the countdown keeps running, even with
    // both links gone again.
    {"link1_then_lost", 1, 1, {{link1_only, none, none}},
     {waiting, probe, long_pause, probe, long_pause, probe, long_pause}, none},
    {"link1_then_link2_during_settling", 1, 1, {{link1_only, both}},
     {waiting, probe, long_pause, probe, found_link1, found_link2}, both},
    {"link2_then_link1_on_last_probe", 1, 1, {{link2_only, none, both}},
     {waiting, probe, long_pause, probe, long_pause, probe, found_link1, found_link2}, both},
    // One link wanted: short pauses without a limit, and an unwanted link
    // that has a name is still logged.
    {"only_link2_wanted", 0, 1, {{none, link1_only, link1_only, link1_only, link1_only, both}},
     {waiting, probe, short_pause, probe, short_pause, probe, short_pause, probe, short_pause, probe, short_pause,
      probe, found_link1, found_link2},
     both},
    {"only_link1_wanted_link2_up_first", 1, 0, {{link2_only, link2_only, link2_only, link2_only, both}},
     {waiting, probe, short_pause, probe, short_pause, probe, short_pause, probe, short_pause, probe, found_link1,
      found_link2},
     both},
    {"only_link1_wanted_alone", 1, 0, {{link1_only}}, {waiting, probe, found_link1}, link1_only},
    // Neither flag: both are waited for, without a settling countdown.
    {"neither_flag_waits_for_both", 0, 0, {{link1_only, link2_only, link1_only, link1_only, both}},
     {waiting, probe, short_pause, probe, short_pause, probe, short_pause, probe, short_pause, probe, found_link1,
      found_link2},
     both},
    {"use_flags_any_non_zero", 7, 4294967295u, {{link1_only, link1_only, link1_only}},
     {waiting, probe, long_pause, probe, long_pause, probe, long_pause, found_link1}, link1_only},
    {"names_of_15_logged_whole", 1, 1, {{{"abcdefghijklmno", "ABCDEFGHIJKLMNO"}}},
     {waiting, probe, "log Found abcdefghijklmno", "log Found ABCDEFGHIJKLMNO"},
     {"abcdefghijklmno", "ABCDEFGHIJKLMNO"}},

    // A stop ends the wait at once, with no "Found" line.
    {"stop_during_short_phase", 1, 1, {{none, none}, 0, 2}, {waiting, probe, short_pause, probe, short_pause}, none},
    {"stop_during_long_pause", 1, 1, {{link1_only, link1_only}, 0, 2},
     {waiting, probe, long_pause, probe, long_pause}, link1_only},
    {"stop_during_first_long_pause", 1, 1, {{link1_only}, 0, 1}, {waiting, probe, long_pause}, link1_only},
    {"stop_during_probe_that_finds_both", 1, 1, {{both}, 1, 0}, {waiting, probe}, both},
    {"stop_during_probe_while_waiting", 0, 1, {{none, none, none}, 3, 0},
     {waiting, probe, short_pause, probe, short_pause, probe}, none},
};

class WaitForLinksCase : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForLinksCase, ProbesPausesAndLogs) {
    const WaitCase& c = GetParam();
    DaemonSettings settings = client_settings(c.use_link1, c.use_link2);
    FakeWorld world(c.script);
    wait_for_links(settings, world.hooks());
    EXPECT_EQ(world.events, c.expected);
    EXPECT_EQ(left_names(settings), c.names_left);
}

// CTest names each row after what this prints.
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Wait, WaitForLinksCase, ::testing::ValuesIn(wait_cases));

// Each call starts afresh: a settling countdown spent, and a partial-link
// flag set, by one start carry nothing over to the next.
TEST(WaitForLinks, EveryCallStartsWithFreshCountdownAndFlag) {
    DaemonSettings settings = client_settings(1, 1);
    FakeWorld world({{link1_only, link1_only, link1_only}});
    wait_for_links(settings, world.hooks());
    world.events.clear();

    world.rescript({{none, link2_only, link2_only, link2_only}});
    wait_for_links(settings, world.hooks());
    EXPECT_EQ(world.events, (Events{waiting, probe, short_pause, probe, long_pause, probe, long_pause, probe,
                                    long_pause, found_link2}));
    EXPECT_EQ(left_names(settings), link2_only);
}

}  // namespace
