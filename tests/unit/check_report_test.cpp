// The check tool's decisions: how it takes each settings line (with the
// daemon's own line rule), the start verdict from the startup wait's own
// decision, the exit status, and how it shows words and command lines.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_report.h"
#include "links/link_probe.h"
#include "links/startup_wait.h"
#include "settings/settings_file.h"
#include "supervisor/worker_argv.h"

namespace {

using namespace quorlink;
using check::LineNote;
using check::StartVerdict;
using settings::settings_key_count;

struct LineRow {
    const char* what;
    const char* line;
    std::vector<int> seen;  // keys on earlier lines
    LineNote note;
    int key;
};

TEST(CheckSettingsLine, EachLineIsTakenAsTheDaemonTakesIt) {
    const LineRow rows[] = {
        {"a plain line", "MOD_QUORLINK_MODE=2\n", {}, LineNote::used, settings::key_mode},
        {"lower case matches", "mod_quorlink_mode=2\n", {}, LineNote::used, settings::key_mode},
        {"a quoted value", "MOD_QUORLINK_PASSWORD=\"a b\"\n", {}, LineNote::used, settings::key_password},
        {"CR LF", "MOD_QUORLINK_USE_1ST=1\r\n", {}, LineNote::used, settings::key_use_link1},
        {"the last line without LF", "MOD_QUORLINK_USE_2ND=1", {}, LineNote::used, settings::key_use_link2},
        {"an empty value still counts", "MOD_QUORLINK_USERNAME=\n", {}, LineNote::used, settings::key_username},
        {"a blank after = belongs to the value", "MOD_QUORLINK_MODE= 2\n", {}, LineNote::used, settings::key_mode},
        {"given twice", "MOD_QUORLINK_MODE=1\n", {settings::key_mode}, LineNote::repeated, settings::key_mode},
        {"twice, other case", "Mod_Quorlink_Mode=1\n", {settings::key_mode}, LineNote::repeated,
         settings::key_mode},
        {"another key seen", "MOD_QUORLINK_MODE=1\n", {settings::key_slave_id}, LineNote::used, settings::key_mode},
        {"a blank before =", "MOD_QUORLINK_USE_1ST =1\n", {}, LineNote::blank_before_equals,
         settings::key_use_link1},
        {"a tab before =", "MOD_QUORLINK_USE_1ST\t=1\n", {}, LineNote::blank_before_equals,
         settings::key_use_link1},
        {"a blank before the key", " MOD_QUORLINK_SLAVES=2\n", {}, LineNote::blank_before_key,
         settings::key_slave_count},
        {"a byte-order mark", "\xEF\xBB\xBFMOD_QUORLINK_MODE=2\n", {}, LineNote::byte_order_mark, settings::key_mode},
        {"a byte-order mark, then a blank", "\xEF\xBB\xBF MOD_QUORLINK_MODE=2\n", {}, LineNote::byte_order_mark,
         settings::key_mode},
        {"an unknown key", "MOD_QUORLINK_SERVERIP=1\n", {}, LineNote::unknown_key, -1},
        {"a prefix of a key", "MOD_QUORLINK_MOD=2\n", {}, LineNote::unknown_key, -1},
        {"a comment", "# MOD_QUORLINK_MODE 2\n", {}, LineNote::no_equals, -1},
        {"a commented-out setting is a key of its own", "#MOD_QUORLINK_MODE=2\n", {}, LineNote::unknown_key, -1},
        {"a section", "[quorlink]\n", {}, LineNote::no_equals, -1},
        {"a quoted key loses its =", "\"MOD_QUORLINK_MODE\"=2\n", {}, LineNote::quote_before_equals, -1},
        {"an empty line", "\n", {}, LineNote::blank, -1},
        {"blanks only", " \t\r\n", {}, LineNote::blank, -1},
        {"text after a CR is not read", "\r MOD_QUORLINK_MODE=2\n", {}, LineNote::blank, -1},
    };
    for (const LineRow& row : rows) {
        bool seen[settings_key_count] = {};
        for (int key : row.seen) seen[key] = true;
        const std::string before = row.line;
        const check::LineVerdict verdict = check::classify_settings_line(row.line, seen);
        EXPECT_EQ(verdict.note, row.note) << row.what;
        EXPECT_EQ(verdict.key, row.key) << row.what;
        EXPECT_EQ(before, row.line) << row.what << ": the line was changed";
    }
}

TEST(CheckSettingsLine, OnlyLinesMeantForAKnownKeyAreMissedKeys) {
    // A key given twice or a key of someone else's is no mistake in the
    // setting it names; a key that fails to match by a blank or a BOM is.
    const std::pair<LineNote, bool> rows[] = {
        {LineNote::blank, false},           {LineNote::used, false},
        {LineNote::repeated, false},        {LineNote::unknown_key, false},
        {LineNote::no_equals, false},       {LineNote::quote_before_equals, false},
        {LineNote::blank_before_equals, true}, {LineNote::blank_before_key, true},
        {LineNote::byte_order_mark, true},
    };
    for (const auto& [note, missed] : rows) {
        EXPECT_EQ(check::is_missed_key(note), missed) << static_cast<int>(note);
        EXPECT_EQ(check::line_note_text(note)[0] == '\0', note == LineNote::blank || note == LineNote::used);
    }
}

TEST(CheckSettingsLine, TheLineRuleIsTheLookupsOwn) {
    // split_settings_line is what settings_find applies: key and value as
    // the daemon reads them.
    struct Row {
        const char* line;
        const char* key;
        const char* value;  // nullptr: skipped
    } rows[] = {
        {"KEY=value\n", "KEY", "value"},
        {"KEY=\"a\"b\" more\n", "KEY", "a\"b"},
        {"KEY=\"abc\n", "KEY", ""},
        {"KEY=abc\rdef\n", "KEY", "abc"},
        {"KEY=a=b\n", "KEY", "a=b"},
        {"\"KEY\"=x\n", nullptr, nullptr},
        {"no equals\n", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        char line[64];
        std::snprintf(line, sizeof line, "%s", row.line);
        const char* value = settings::split_settings_line(line);
        if (row.value == nullptr) {
            EXPECT_EQ(value, nullptr) << row.line;
            continue;
        }
        ASSERT_NE(value, nullptr) << row.line;
        EXPECT_STREQ(line, row.key) << row.line;
        EXPECT_STREQ(value, row.value) << row.line;
    }
}

struct LinkRow {
    const char* what;
    std::uint32_t mode, use1, use2;
    const char* name1;
    const char* name2;
    StartVerdict verdict;
};

TEST(CheckStart, TheVerdictIsTheStartupWaitsFirstStep) {
    const LinkRow rows[] = {
        {"both in use, both up", 2, 1, 1, "ppp0", "ppp1", StartVerdict::start_now},
        {"both in use, link 1 up", 2, 1, 1, "ppp0", "", StartVerdict::wait_settling_time},
        {"both in use, link 2 up", 2, 1, 1, "", "ppp1", StartVerdict::wait_settling_time},
        {"both in use, none up", 2, 1, 1, "", "", StartVerdict::wait_for_links},
        {"link 1 in use and up", 2, 1, 0, "ppp0", "", StartVerdict::start_now},
        {"link 1 in use, only link 2 up", 2, 1, 0, "", "ppp1", StartVerdict::wait_for_links},
        {"link 2 in use and up", 2, 0, 1, "", "ppp1", StartVerdict::start_now},
        {"neither in use: both are waited for", 2, 0, 0, "ppp0", "", StartVerdict::wait_for_links},
        {"neither in use, both up", 2, 0, 0, "ppp0", "ppp1", StartVerdict::start_now},
        {"slave mode", 0, 1, 1, "", "", StartVerdict::no_links_asked},
        {"mode 3 is slave mode", 3, 1, 1, "", "", StartVerdict::no_links_asked},
    };
    for (const LinkRow& row : rows) {
        settings::DaemonSettings s{};
        s.mode = row.mode;
        s.use_link1 = row.use1;
        s.use_link2 = row.use2;
        std::snprintf(s.link_names.name[0], sizeof s.link_names.name[0], "%s", row.name1);
        std::snprintf(s.link_names.name[1], sizeof s.link_names.name[1], "%s", row.name2);
        bool partial_link = false;
        const links::WaitStep step = links::next_wait_step(s, partial_link);
        EXPECT_EQ(check::start_verdict(settings::is_client_mode(s), step), row.verdict) << row.what;
    }
}

TEST(CheckExitStatus, TheFirstThingThatStopsTheDaemonIsTheStatus) {
    using check::FileState;
    using check::ProgramState;
    constexpr ProgramState ok = ProgramState::executable;
    struct Row {
        const char* what;
        check::CheckFacts facts;
        int status;
    } rows[] = {
        {"client, all well", {FileState::read, false, true, ok, ok, StartVerdict::start_now}, 0},
        {"slave, all well", {FileState::read, false, false, ok, ok, StartVerdict::no_links_asked}, 0},
        {"slave mode never looks at the status tool",
         {FileState::read, false, false, ok, ProgramState::missing, StartVerdict::no_links_asked}, 0},
        {"settings missing", {FileState::missing, false, false, ok, ok, StartVerdict::no_links_asked}, 1},
        {"settings unreadable", {FileState::unreadable, false, false, ok, ok, StartVerdict::no_links_asked}, 1},
        {"settings come before the worker",
         {FileState::missing, false, false, ProgramState::missing, ok, StartVerdict::no_links_asked}, 1},
        {"worker missing", {FileState::read, false, true, ProgramState::missing, ok, StartVerdict::start_now}, 2},
        {"worker a directory", {FileState::read, false, false, ProgramState::not_a_file, ok, StartVerdict::no_links_asked},
         2},
        {"worker not executable",
         {FileState::read, false, true, ProgramState::not_executable, ok, StartVerdict::start_now}, 2},
        {"worker comes before the status tool",
         {FileState::read, false, true, ProgramState::missing, ProgramState::missing, StartVerdict::wait_for_links}, 2},
        {"status tool missing", {FileState::read, false, true, ok, ProgramState::missing, StartVerdict::wait_for_links}, 3},
        {"status tool not executable",
         {FileState::read, false, true, ok, ProgramState::not_executable, StartVerdict::wait_for_links}, 3},
        {"links down", {FileState::read, false, true, ok, ok, StartVerdict::wait_for_links}, 4},
        {"settling", {FileState::read, false, true, ok, ok, StartVerdict::wait_settling_time}, 5},
        {"a key that does not match", {FileState::read, true, false, ok, ok, StartVerdict::no_links_asked}, 1},
        {"a key that does not match comes before the worker",
         {FileState::read, true, true, ProgramState::missing, ok, StartVerdict::start_now}, 1},
    };
    for (const Row& row : rows) {
        const int status = check::check_exit_status(row.facts);
        EXPECT_EQ(status, row.status) << row.what;
        EXPECT_STRNE(check::exit_status_text(status), "") << row.what;
    }
}

TEST(CheckProgram, StateFromStatAndAccess) {
    EXPECT_EQ(check::program_state(false, 0, false), check::ProgramState::missing);
    EXPECT_EQ(check::program_state(true, S_IFDIR | 0755, true), check::ProgramState::not_a_file);
    EXPECT_EQ(check::program_state(true, S_IFREG | 0644, false), check::ProgramState::not_executable);
    EXPECT_EQ(check::program_state(true, S_IFREG | 0755, true), check::ProgramState::executable);
}

TEST(CheckText, QuotedAndShellWords) {
    struct Row {
        const char* text;
        const char* quoted;
        const char* shell;
    } rows[] = {
        {"ppp0", "\"ppp0\"", "ppp0"},
        {"", "\"\"", "''"},
        {"a b", "\"a b\"", "'a b'"},
        {"it's", "\"it's\"", "'it'\\''s'"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "'a\"b\\c'"},
        {"\xEF\xBB\xBFK", "\"\\xef\\xbb\\xbfK\"", "'\xEF\xBB\xBFK'"},
        {"tab\there\r", "\"tab\\x09here\\x0d\"", "'tab\there\r'"},
        {"/opt/quorLink/etc/up", "\"/opt/quorLink/etc/up\"", "/opt/quorLink/etc/up"},
        {"+ppp0", "\"+ppp0\"", "+ppp0"},
        {"$HOME", "\"$HOME\"", "'$HOME'"},
        {"*", "\"*\"", "'*'"},
    };
    for (const Row& row : rows) {
        char out[64];
        EXPECT_EQ(check::quote_text(row.text, out, sizeof out), std::strlen(row.quoted)) << row.text;
        EXPECT_STREQ(out, row.quoted);
        EXPECT_EQ(check::shell_word(row.text, out, sizeof out), std::strlen(row.shell)) << row.text;
        EXPECT_STREQ(out, row.shell);
    }
    // Cut to the room there is, and always terminated.
    char small[6];
    EXPECT_EQ(check::quote_text("abcdefgh", small, sizeof small), 10u);
    EXPECT_STREQ(small, "\"abcd");
}

struct ArgvSettings {
    settings::DaemonSettings s{};
    char server[16] = "192.0.2.1";
    char user[16] = "demo";
    char password[16] = "top secret";
    ArgvSettings() {
        s.mode = 2;
        s.server_ip = server;
        s.username = user;
        s.password = password;
        s.use_link1 = 1;
        s.slave_count = 2;
        std::snprintf(s.link_names.name[0], sizeof s.link_names.name[0], "ppp0");
    }
};

TEST(CheckCommandLine, ThePasswordIsNeverShown) {
    ArgvSettings a;
    supervisor::WorkerArgv argv;
    supervisor::build_worker_argv(a.s, argv);
    char out[512];
    check::format_command_line(argv, a.s.password, out, sizeof out);
    EXPECT_STREQ(out,
                 "/opt/quorLink/bin/loadbalance -r /opt/quorLink/etc/up -i debond0 -a -u demo -p *** "
                 "-f /opt/quorLink/etc/cleanup autoclient 192.0.2.1 +ppp0 1 2");

    // A user name that is the same text as the password is still shown: the
    // password is told by its place, not by what it says.
    std::snprintf(a.user, sizeof a.user, "top secret");
    supervisor::build_worker_argv(a.s, argv);
    check::format_command_line(argv, a.s.password, out, sizeof out);
    EXPECT_NE(std::strstr(out, "-u 'top secret' -p ***"), nullptr) << out;

    // An empty password is worth knowing and gives nothing away.
    a.password[0] = '\0';
    supervisor::build_worker_argv(a.s, argv);
    check::format_command_line(argv, a.s.password, out, sizeof out);
    EXPECT_NE(std::strstr(out, " -p '' "), nullptr) << out;

    // Slave mode has no password.
    a.s.mode = 0;
    a.s.slave_id = 7;
    supervisor::build_worker_argv(a.s, argv);
    check::format_command_line(argv, a.s.password, out, sizeof out);
    EXPECT_STREQ(out, "/opt/quorLink/bin/loadbalance slave 7");
}

TEST(CheckCommandLine, ARunningWorkerIsComparedWordForWord) {
    ArgvSettings a;
    supervisor::WorkerArgv argv;
    supervisor::build_worker_argv(a.s, argv);
    std::string cmdline;
    for (std::size_t i = 0; i < argv.count; ++i) cmdline += std::string(argv.entry[i]) + '\0';
    EXPECT_TRUE(check::command_line_is(argv, cmdline.data(), cmdline.size()));
    EXPECT_TRUE(check::is_worker_command_line(cmdline.data(), cmdline.size()));

    const std::string renamed = [&] {
        std::string c = cmdline;
        c.replace(c.find("+ppp0"), 5, "+ppp1");
        return c;
    }();
    EXPECT_FALSE(check::command_line_is(argv, renamed.data(), renamed.size()));
    EXPECT_FALSE(check::command_line_is(argv, cmdline.data(), cmdline.size() - 2)) << "one word short";
    const std::string longer = cmdline + "extmodem" + '\0';
    EXPECT_FALSE(check::command_line_is(argv, longer.data(), longer.size())) << "one word more";

    const std::string other = std::string("/opt/quorLink/bin/loadbalancer") + '\0' + "slave" + '\0';
    EXPECT_FALSE(check::is_worker_command_line(other.data(), other.size()));
    const std::string shell = std::string("sh") + '\0' + "/opt/quorLink/bin/loadbalance" + '\0';
    EXPECT_FALSE(check::is_worker_command_line(shell.data(), shell.size()));
    EXPECT_FALSE(check::is_worker_command_line("", 0));
}

TEST(CheckProbeOutput, TheToolsOutputComesBackAsItWasWithTheDaemonsAnswer) {
    // What the check shows beside the name: the output as it came, bounded,
    // while the answer is the one the daemon's filter takes.
    struct Row {
        const char* what;
        std::string script;
        std::string text;  // the start of the output kept
        bool cut;
        const char* answer;
    };
    const Row rows[] = {
        {"a plain answer", "printf 'PPP 1\\n  Interface : ppp0\\n'", "PPP 1\n  Interface : ppp0\n", false, "ppp0"},
        {"CR LF and a tab survive", "printf 'Interface\\t: ppp3\\r\\n'", "Interface\t: ppp3\r\n", false, "ppp3"},
        {"no output", "true", "", false, ""},
        {"more than is kept: the answer still counts",
         "printf '  Interface : ppp1\\n'; printf '%5000s' '' | tr ' ' y",
         "  Interface : ppp1\n" + std::string(sizeof(links::StatusOutput::text) - 1 - 19, 'y'), true, "ppp1"},
    };
    for (const Row& row : rows) {
        char answer[links::probe_line_size];
        links::StatusOutput output;
        output.length = 99;  // whatever was there before is cleared
        const char* const words[] = {"sh", "-c", row.script.c_str(), nullptr};
        ASSERT_TRUE(links::read_status_answer("/bin/sh", words, answer, 10, -1, base::StopRule::any_stop_ends, &output))
            << row.what;
        EXPECT_STREQ(answer, row.answer) << row.what;
        EXPECT_EQ(std::string(output.text, output.length), row.text) << row.what;
        EXPECT_EQ(output.text[output.length], '\0') << row.what;
        EXPECT_EQ(output.cut, row.cut) << row.what;
    }
    // A tool that cannot be run leaves the output empty.
    char answer[links::probe_line_size];
    links::StatusOutput output;
    output.length = 99;
    const char* const words[] = {"missing", nullptr};
    EXPECT_TRUE(links::read_status_answer("/nonexistent/status", words, answer, 10, -1, base::StopRule::any_stop_ends,
                                          &output));
    EXPECT_EQ(output.length, 0u);
}

}  // namespace
