// The startup link wait, driven through the fake system calls: the status
// commands print a scripted answer each, every pause is a fake sleep, and a
// stop is a stop signal that the fake delivers during a scripted command or
// halfway through a scripted sleep. Each row checks the whole sequence of
// probes, pauses and log lines, and the names left.
//
// A pause cut short by a signal counts as a whole one: the rows with a stop
// in a long pause show that the wait then ends without another probe.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/link_names.h"
#include "fake_sys/fake_world.h"
#include "links/startup_wait.h"
#include "settings/daemon_settings.h"

namespace {

using quorlink::links::wait_for_links;
using quorlink::settings::DaemonSettings;
using Events = std::vector<std::string>;
using Names = std::pair<std::string, std::string>;

struct Script {
    std::vector<Names> probes;  // what each probe pass finds, in order
    int stop_in_probe = 0;      // a stop signal during link 2's command of this pass (1-based), 0: never
    int stop_in_pause = 0;      // one halfway through this pause (1-based), 0: never
    std::vector<std::pair<int, int>> pipe_fails = {};  // (n-th status command, errno of its pipe)
};

std::string answer(const std::string& name) { return name.empty() ? "" : name + "\n"; }

// Runs one wait in a fresh fake world and returns what it did, in the words
// of the table: "probe" for a pass, "pause N" for a sleep of N seconds, and
// the log lines.
Events run_wait(DaemonSettings& settings, const Script& script) {
    auto& world = quorlink::fake::reset();
    world.record_sleeps = true;
    for (const Names& n : script.probes) {
        world.link1_answers.push_back(answer(n.first));
        world.link2_answers.push_back(answer(n.second));
    }
    world.stop_in_command = script.stop_in_probe * 2;
    if (script.stop_in_pause != 0) world.signals_in_sleep = {{script.stop_in_pause, 15}};
    world.pipe_fails = script.pipe_fails;
    wait_for_links(settings);
    EXPECT_EQ(quorlink::fake::open_descriptors(), 0) << "a descriptor is left open";
    EXPECT_EQ(quorlink::fake::unreaped_children(), 0) << "a command is left unreaped";
    Events events;
    for (const std::string& e : world.events) {
        const std::string what = e.substr(e.find(' ') + 1);
        if (what == "probe link1") {
            events.push_back("probe");
        } else if (what.rfind("sleep ", 0) == 0) {
            events.push_back("pause " + std::to_string(std::stol(what.substr(6)) / 1000));
        } else if (what != "probe link2" && what != "signal 15") {
            events.push_back(what);
        }
    }
    return events;
}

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
    // A stop while link 2's command runs abandons that command: its slot
    // keeps what it had.
    {"stop_during_probe_that_finds_both", 1, 1, {{both}, 1, 0}, {waiting, probe}, {"ppp0", "old1"}},
    {"stop_during_probe_while_waiting", 0, 1, {{none, none, none}, 3, 0},
     {waiting, probe, short_pause, probe, short_pause, probe}, none},

    // Out of descriptors (no pipe for a command) is a command that cannot be
    // started: its slot keeps what it had, here a name from before.
    {"no_pipe_for_link2_keeps_its_slot", 1, 1, {{both}, 0, 0, {{2, EMFILE}}},
     {waiting, probe, "no pipe " + std::to_string(EMFILE), found_link1, "log Found old1"}, {"ppp0", "old1"}},
    {"no_pipe_for_link1_keeps_its_slot", 1, 1, {{both}, 0, 0, {{1, ENFILE}}},
     {waiting, "no pipe " + std::to_string(ENFILE), "log Found old0", found_link2}, {"old0", "usb0"}},
};

class WaitForLinksCase : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForLinksCase, ProbesPausesAndLogs) {
    const WaitCase& c = GetParam();
    DaemonSettings settings = client_settings(c.use_link1, c.use_link2);
    EXPECT_EQ(run_wait(settings, c.script), c.expected);
    EXPECT_EQ(left_names(settings), c.names_left);
}

// CTest names each row after what this prints.
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Wait, WaitForLinksCase, ::testing::ValuesIn(wait_cases));

// Each call starts afresh: a settling countdown spent, and a partial-link
// flag set, by one start carry nothing over to the next.
TEST(WaitForLinks, EveryCallStartsWithFreshCountdownAndFlag) {
    DaemonSettings settings = client_settings(1, 1);
    run_wait(settings, {{link1_only, link1_only, link1_only}});
    EXPECT_EQ(run_wait(settings, {{none, link2_only, link2_only, link2_only}}), (Events{waiting, probe, short_pause, probe, long_pause, probe, long_pause, probe,
                                    long_pause, found_link2}));
    EXPECT_EQ(left_names(settings), link2_only);
}

}  // namespace
