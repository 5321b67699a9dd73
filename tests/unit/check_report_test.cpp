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

// The keys in seen stand for what the lines above would have given. With key_mode in it,
// "MOD_QUORLINK_MODE=1" is expected as repeated; with key_slave_id there instead, the same line is
// used.
struct LineRow {
    const char* what;
    const char* line;
    std::vector<int> seen;  // keys on earlier lines
    // The note says why a line counts or not, and the key is checked apart from it. A line the
    // daemon skips can still name a key: "MOD_QUORLINK_USE_1ST =1" expects blank_before_equals
    // together with key_use_link1.
    LineNote note;
    // -1 where the line points to no known key. A near miss carries the key it is one slip away
    // from, so "MOD_QUORLNK_MODE=2" expects key_mode, while "MOD_QUORLNK_MOD=2", with two slips,
    // expects -1.
    int key;
};

// Where two things are wrong with one line, the rows fix which is told: a byte-order mark wins
// over the blank behind it, and a near miss wins over the blank before it. A # or ; line is
// commented_out when a known key and its = follow, as in "# MOD_QUORLINK_MODE=2"; without the =,
// it is plain no_equals.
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
        {"an unknown key", "MOD_QUORLINK_SERVER=1\n", {}, LineNote::unknown_key, -1},
        {"a piece of a password that ran onto the next line", "ss-S3CR3T=x\"\n", {}, LineNote::unknown_key, -1},
        {"a letter left out", "MOD_QUORLNK_MODE=2\n", {}, LineNote::near_miss, settings::key_mode},
        {"a letter left out at the end", "MOD_QUORLINK_MOD=2\n", {}, LineNote::near_miss, settings::key_mode},
        {"a letter left out at the start", "MOD_QUORLINK_SERVERIP=1\n", {}, LineNote::near_miss,
         settings::key_server_ip},
        {"a letter added", "MOD_QUORLINKK_SLAVES=2\n", {}, LineNote::near_miss, settings::key_slave_count},
        {"two letters swapped", "MOD_QUORLIKN_USE_1ST=1\n", {}, LineNote::near_miss, settings::key_use_link1},
        {"a letter changed", "MOD_QUORLINK_USE_1SD=1\n", {}, LineNote::near_miss, settings::key_use_link1},
        {"a near miss in another case", "mod_quorlnk_mode=2\n", {}, LineNote::near_miss, settings::key_mode},
        {"a near miss with a blank before it", " MOD_QUORLNK_MODE=2\n", {}, LineNote::near_miss, settings::key_mode},
        {"two slips are no near miss", "MOD_QUORLNK_MOD=2\n", {}, LineNote::unknown_key, -1},
        {"a comment", "# MOD_QUORLINK_MODE 2\n", {}, LineNote::no_equals, -1},
        {"a commented-out setting", "#MOD_QUORLINK_MODE=2\n", {}, LineNote::commented_out, settings::key_mode},
        {"a commented-out setting, a blank after #", "# MOD_QUORLINK_MODE=2\n", {}, LineNote::commented_out,
         settings::key_mode},
        {"commented out with ;", ";MOD_QUORLINK_USE_2ND=1\n", {}, LineNote::commented_out,
         settings::key_use_link2},
        {"a section", "[quorlink]\n", {}, LineNote::no_equals, -1},
        {"a quoted key loses its =", "\"MOD_QUORLINK_MODE\"=2\n", {}, LineNote::quote_before_equals, -1},
        {"an empty line", "\n", {}, LineNote::blank, -1},
        {"blanks only", " \t\r\n", {}, LineNote::blank, -1},
        {"text after a CR is not read", "\r MOD_QUORLINK_MODE=2\n", {}, LineNote::blank, -1},
    };
    for (const LineRow& row : rows) {
        // Made anew for each row, so that a key seen in one row cannot turn the next row's used
        // into repeated. It is indexed by the key number, hence the size settings_key_count.
        bool seen[settings_key_count] = {};
        for (int key : row.seen) seen[key] = true;
        // A copy taken before the call, compared by content afterwards: classify_settings_line has
        // to leave its caller's line as it was, unlike split_settings_line, which cuts the line it
        // is given.
        const std::string before = row.line;
        const check::LineVerdict verdict = check::classify_settings_line(row.line, seen);
        EXPECT_EQ(verdict.note, row.note) << row.what;
        EXPECT_EQ(verdict.key, row.key) << row.what;
        EXPECT_EQ(before, row.line) << row.what << ": the line was changed";
    }
}

// Two separate questions are asked of one note. In these rows a missed key may also be shown, but
// not the other way round: repeated and commented_out name a known key without being a mistake in
// it. A new note needs a row here, with both answers thought through.
TEST(CheckSettingsLine, OnlyLinesMeantForAKnownKeyAreMissedKeys) {
    // A key given twice or a key of someone else's is no mistake in the
    // setting it names; a key that fails to match by a blank or a BOM is.
    // A near miss is a typo in a key the daemon reads. Of an ignored line,
    // the key is shown only when it is plainly meant as one: anything else
    // may be a piece of a password.
    struct Row {
        LineNote note;
        bool missed;
        bool shown;
    } rows[] = {
        {LineNote::blank, false, false},
        {LineNote::used, false, false},
        {LineNote::repeated, false, true},
        {LineNote::unknown_key, false, false},
        {LineNote::no_equals, false, false},
        {LineNote::quote_before_equals, false, false},
        {LineNote::commented_out, false, true},
        {LineNote::blank_before_equals, true, true},
        {LineNote::blank_before_key, true, true},
        {LineNote::byte_order_mark, true, true},
        {LineNote::near_miss, true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(check::is_missed_key(row.note), row.missed) << static_cast<int>(row.note);
        EXPECT_EQ(check::line_key_may_be_shown(row.note), row.shown) << static_cast<int>(row.note);
        // Both sides are truth values, so this holds in two directions: blank and used must have
        // an empty text, and the other notes in the table must have one that is not empty. A note
        // added without its text fails here.
        EXPECT_EQ(check::line_note_text(row.note)[0] == '\0', row.note == LineNote::blank || row.note == LineNote::used);
    }
}

// near_miss_key gets the bare key, without = or value. One slip is a letter left out, added or
// changed, or two neighbours swapped. "USE_2NE" is one change from "USE_2ND" and counts; "USE_3RD"
// is two changes from it (2 to 3, N to R) and gives -1. "ODM" needs two swaps to become "MOD", so
// it gives -1 as well.
TEST(CheckSettingsLine, NearMissesAreOneSlipFromOneKey) {
    const std::pair<const char*, int> rows[] = {
        {"MOD_QUORLINK_MODE", -1},  // a key the daemon reads is no near miss
        {"MOD_QUORLINK_NONVARN", settings::key_external_modem},
        {"OD_QUORLINK_MODE", settings::key_mode},
        {"MOD_QUORLINK_USERNAMES", settings::key_username},
        {"MOD_QUORLINK_PASSWROD", settings::key_password},
        {"MOD_QUORLINK_USE_2NE", settings::key_use_link2},
        {"MOD_QUORLINK_SLAVE", settings::key_slave_count},
        {"MOD_QUORLINK_", -1},
        {"", -1},
        {"MOD_QUORLINK_USE_3RD", -1},
        {"ODM_QUORLINK_MODE", -1},  // a swap and more
    };
    for (const auto& [key, meant] : rows) EXPECT_EQ(check::near_miss_key(key), meant) << key;
}

// A CR belongs to the line end when it is the last character or stands right before the final LF.
// In "2\r\r\n" the second CR does, but the first is followed by another CR and so counts as
// inside. The distinction matters because the daemon stops reading a line at its first CR, which
// would cut the password in the first row to what stands before it.
TEST(CheckSettingsLine, ACrInsideALineIsToldFromALineEnd) {
    const std::pair<const char*, bool> rows[] = {
        {"MOD_QUORLINK_PASSWORD=\"ab\rcd\"\n", true},
        {"MOD_QUORLINK_MODE=2\r\n", false},
        {"MOD_QUORLINK_MODE=2\r", false},
        {"MOD_QUORLINK_MODE=2\r\r\n", true},
        {"MOD_QUORLINK_MODE=2\n", false},
    };
    for (const auto& [line, inside] : rows) EXPECT_EQ(check::has_cr_inside(line), inside) << line;
}

// The quote has to open the value, so pa" is not unclosed although it holds a single quote. The
// opening quote does not close itself: a value of one quote is unclosed, one of two quotes is
// closed and empty. A line without = has no value and gives false.
TEST(CheckSettingsLine, AQuoteTheLineDoesNotCloseIsSeen) {
    const std::pair<const char*, bool> rows[] = {
        {"MOD_QUORLINK_PASSWORD=\"pa\n", true},
        {"MOD_QUORLINK_PASSWORD=\"pa\"\n", false},
        {"MOD_QUORLINK_PASSWORD=\"pa\r\"\n", true},  // the closing quote stands behind the CR
        {"MOD_QUORLINK_PASSWORD=pa\"\n", false},
        {"MOD_QUORLINK_PASSWORD=\"\n", true},
        {"MOD_QUORLINK_PASSWORD=\"\"\n", false},
        {"MOD_QUORLINK_PASSWORD\n", false},
    };
    for (const auto& [line, unclosed] : rows) EXPECT_EQ(check::has_unclosed_quote(line), unclosed) << line;
}

// The first = divides key from value, so "KEY=a=b" keeps "a=b". A value that opens with a quote
// runs to the last quote on the line: "a"b" more gives a"b and drops the rest. With no closing
// quote the value is empty, not the text as written. A quote before the = makes the whole line
// skipped.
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
        // A writable copy is needed because split_settings_line works in place: after the call,
        // line itself reads as the key alone, ended where the = stood. The string literals in the
        // table may not be written to.
        char line[64];
        std::snprintf(line, sizeof line, "%s", row.line);
        const char* value = settings::split_settings_line(line);
        // A skipped line has neither key nor value to compare, so the row ends with the null
        // check.
        if (row.value == nullptr) {
            EXPECT_EQ(value, nullptr) << row.line;
            continue;
        }
        ASSERT_NE(value, nullptr) << row.line;
        EXPECT_STREQ(line, row.key) << row.line;
        EXPECT_STREQ(value, row.value) << row.line;
    }
}

// An empty name stands for a link that is down. The use values say which links the settings ask
// for, and the two are independent: a link can be up without being in use, as in "link 1 in use,
// only link 2 up", which still waits.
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
        EXPECT_EQ(check::start_verdict(settings::is_client_mode(s), step, true), row.verdict) << row.what;
        // A worker that cannot be run is tried when the start comes, and
        // fails; a wait comes first all the same.
        const StartVerdict without = check::start_verdict(settings::is_client_mode(s), step, false);
        const bool starts = row.verdict == StartVerdict::start_now || row.verdict == StartVerdict::no_links_asked;
        EXPECT_EQ(without, starts ? StartVerdict::tries_fail : row.verdict) << row.what;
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
        {"client, all well", {FileState::read, false, true, ok, ok, StartVerdict::start_now, false}, 0},
        {"slave, all well", {FileState::read, false, false, ok, ok, StartVerdict::no_links_asked, false}, 0},
        {"slave mode never looks at the status tool",
         {FileState::read, false, false, ok, ProgramState::missing, StartVerdict::no_links_asked, false}, 0},
        {"settings missing", {FileState::missing, false, false, ok, ok, StartVerdict::no_links_asked, false}, 1},
        {"settings unreadable", {FileState::unreadable, false, false, ok, ok, StartVerdict::no_links_asked, false}, 1},
        {"settings come before the worker",
         {FileState::missing, false, false, ProgramState::missing, ok, StartVerdict::no_links_asked, false}, 1},
        {"worker missing", {FileState::read, false, true, ProgramState::missing, ok, StartVerdict::start_now, false}, 2},
        {"worker a directory", {FileState::read, false, false, ProgramState::not_a_file, ok, StartVerdict::no_links_asked, false},
         2},
        {"worker not executable",
         {FileState::read, false, true, ProgramState::not_executable, ok, StartVerdict::start_now, false}, 2},
        {"worker comes before the status tool",
         {FileState::read, false, true, ProgramState::missing, ProgramState::missing, StartVerdict::wait_for_links, false}, 2},
        {"status tool missing", {FileState::read, false, true, ok, ProgramState::missing, StartVerdict::wait_for_links, false}, 3},
        {"status tool not executable",
         {FileState::read, false, true, ok, ProgramState::not_executable, StartVerdict::wait_for_links, false}, 3},
        {"links down", {FileState::read, false, true, ok, ok, StartVerdict::wait_for_links, false}, 4},
        {"settling", {FileState::read, false, true, ok, ok, StartVerdict::wait_settling_time, false}, 5},
        {"a key that does not match", {FileState::read, true, false, ok, ok, StartVerdict::no_links_asked, false}, 1},
        {"a key that does not match comes before the worker",
         {FileState::read, true, true, ProgramState::missing, ok, StartVerdict::start_now, false}, 1},
        {"a settings path that is not a regular file is not read",
         {FileState::not_regular, false, false, ok, ok, StartVerdict::no_links_asked, false}, 1},
        {"a settings file far too large", {FileState::read, false, false, ok, ok, StartVerdict::no_links_asked, true}, 1},
        {"settings this user may not read: nothing else can be told",
         {FileState::unreadable_here, false, false, ProgramState::missing, ok, StartVerdict::no_links_asked, false}, 6},
        {"a worker for another CPU",
         {FileState::read, false, false, ProgramState::other_cpu, ok, StartVerdict::no_links_asked, false}, 2},
        {"a worker script without its interpreter",
         {FileState::read, false, false, ProgramState::interpreter_missing, ok, StartVerdict::no_links_asked, false}, 2},
        {"a status tool for another CPU",
         {FileState::read, false, true, ok, ProgramState::other_cpu, StartVerdict::wait_for_links, false}, 3},
        {"a status tool whose interpreter is a directory",
         {FileState::read, false, true, ok, ProgramState::interpreter_missing, StartVerdict::wait_for_links, false}, 3},
        {"a worker cut short", {FileState::read, false, false, ProgramState::cut_short, ok, StartVerdict::tries_fail, false},
         2},
        {"a worker whose loader is missing",
         {FileState::read, false, false, ProgramState::loader_missing, ok, StartVerdict::tries_fail, false}, 2},
        {"an empty worker", {FileState::read, false, false, ProgramState::ends_at_once, ok, StartVerdict::tries_fail, false},
         2},
        {"a worker script /bin/sh runs instead of its interpreter",
         {FileState::read, false, true, ProgramState::not_for_shell, ok, StartVerdict::tries_fail, false}, 2},
    };
    for (const Row& row : rows) {
        const int status = check::check_exit_status(row.facts);
        EXPECT_EQ(status, row.status) << row.what;
        EXPECT_STRNE(check::exit_status_text(status), "") << row.what;
    }
}

// quote_text is for reading: it puts double quotes around the text, puts a backslash before a
// quote or backslash, and writes control and non-ASCII bytes as \xNN. shell_word is for pasting
// into a shell: plain words stay bare, others get single quotes with their bytes unchanged. A
// single quote closes the quoting, is escaped and opens it again, so it's becomes 'it'\''s'. An
// empty word needs '' or it would vanish from the command line.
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
        // Shared by both calls, so the quoted form is compared before shell_word writes over it.
        char out[64];
        EXPECT_EQ(check::quote_text(row.text, out, sizeof out), std::strlen(row.quoted)) << row.text;
        EXPECT_STREQ(out, row.quoted);
        EXPECT_EQ(check::shell_word(row.text, out, sizeof out), std::strlen(row.shell)) << row.text;
        EXPECT_STREQ(out, row.shell);
    }
    // Cut to the room there is, and always terminated.
    char small[6];
    // The return value is the length the whole text needs, without the terminator: eight letters
    // and two quotes make 10. Only five characters and the NUL fit into small, which leaves the
    // opening quote and abcd. A result not below the buffer size therefore tells the caller that
    // the text was cut.
    EXPECT_EQ(check::quote_text("abcdefgh", small, sizeof small), 10u);
    EXPECT_STREQ(small, "\"abcd");
}

// Client settings whose texts live in the arrays beside them. The tests write new text into user
// or password and expect the next build to use it, without setting s again. s refers to the arrays
// of this very object, so a copy of the struct would still refer to those of the original and must
// not outlive it.
struct ArgvSettings {
    settings::DaemonSettings s{};
    char server[16] = "192.0.2.1";
    char user[16] = "demo";
    // The blank makes this a word that needs quoting, which the test relies on when the user name
    // is given the same text.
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

// The whole line is compared for the plain case, so a change in the order of the worker's words
// shows here too. Link 2 is not in use, which is why +ppp0 is the only link word.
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
    // The blanks on both sides make sure that '' stands as a whole word right after -p, and is not
    // the start of a longer one.
    EXPECT_NE(std::strstr(out, " -p '' "), nullptr) << out;

    // Slave mode has no password.
    a.s.mode = 0;
    a.s.slave_id = 7;
    // The same argv is filled again with far fewer words. The exact comparison below shows that
    // nothing of the longer client command line stays behind, although the client settings are
    // still in place.
    supervisor::build_worker_argv(a.s, argv);
    check::format_command_line(argv, a.s.password, out, sizeof out);
    EXPECT_STREQ(out, "/opt/quorLink/bin/loadbalance slave 7");
}

TEST(CheckCommandLine, ARunningWorkerIsComparedWordForWord) {
    ArgvSettings a;
    supervisor::WorkerArgv argv;
    supervisor::build_worker_argv(a.s, argv);
    std::string cmdline;
    // The character '\0' is added, not the string "\0", which would add nothing. The result has
    // the form of /proc/PID/cmdline, the last word ended by a NUL like the others.
    for (std::size_t i = 0; i < argv.count; ++i) cmdline += std::string(argv.entry[i]) + '\0';
    EXPECT_TRUE(check::command_line_is(argv, cmdline.data(), cmdline.size()));
    EXPECT_TRUE(check::is_worker_command_line(cmdline.data(), cmdline.size()));

    const std::string renamed = [&] {
        std::string c = cmdline;
        // The new word is as long as the old one, five characters, so the total length stays the
        // same and the difference can be found only by comparing the text.
        c.replace(c.find("+ppp0"), 5, "+ppp1");
        return c;
    }();
    EXPECT_FALSE(check::command_line_is(argv, renamed.data(), renamed.size()));
    // The command line ends in "2" and its NUL; taking off two bytes removes exactly that word and
    // leaves the one before it properly ended.
    EXPECT_FALSE(check::command_line_is(argv, cmdline.data(), cmdline.size() - 2)) << "one word short";
    const std::string longer = cmdline + "extmodem" + '\0';
    EXPECT_FALSE(check::command_line_is(argv, longer.data(), longer.size())) << "one word more";

    // The worker's path is the beginning of this one, so a comparison that stopped at the path's
    // length would wrongly accept it.
    const std::string other = std::string("/opt/quorLink/bin/loadbalancer") + '\0' + "slave" + '\0';
    EXPECT_FALSE(check::is_worker_command_line(other.data(), other.size()));
    // is_worker_command_line looks at the first word, so a worker run by an interpreter is not
    // taken here. worker_command_line_start is the one that finds it further in.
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
    // The last row's first line is 19 characters with its LF. The y's then fill what is left of
    // text, less one byte for the terminator, and the remainder of the 5000 is dropped, which sets
    // cut. The answer is still ppp1, so losing the end of the output does not lose a name found in
    // it.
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
        // The argument list handed to the program: its own name first, a null pointer last. The
        // script's text belongs to row, which outlives the call.
        const char* const words[] = {"sh", "-c", row.script.c_str(), nullptr};
        ASSERT_TRUE(links::read_status_answer("/bin/sh", words, answer, 10, -1, base::StopRule::any_stop_ends, &output))
            << row.what;
        EXPECT_STREQ(answer, row.answer) << row.what;
        // Built from length and not from the terminator, so a wrong length shows even when the
        // bytes are right. The next check then makes sure the text can also be used as a C string.
        EXPECT_EQ(std::string(output.text, output.length), row.text) << row.what;
        EXPECT_EQ(output.text[output.length], '\0') << row.what;
        EXPECT_EQ(output.cut, row.cut) << row.what;
    }
    // A tool that cannot be run leaves the output empty.
    char answer[links::probe_line_size];
    links::StatusOutput output;
    output.length = 99;
    const char* const words[] = {"missing", nullptr};
    // True is expected here as well, so the return value does not tell whether the tool could be
    // run. The stale 99 shows that the output is cleared on this path too.
    EXPECT_TRUE(links::read_status_answer("/nonexistent/status", words, answer, 10, -1, base::StopRule::any_stop_ends,
                                          &output));
    EXPECT_EQ(output.length, 0u);
}

TEST(CheckText, BytesAreShownWhateverTheyHold) {
    // What stands behind a NUL is shown where it stands, as the daemon reads it.
    const char bytes[] = "Status: up\0Interface : ppp7";
    char out[128];
    // The size is passed because the text holds a NUL: strlen would stop after the 10 characters
    // of "Status: up". The 1 taken off is the literal's own terminator, which would otherwise
    // appear as a second \x00.
    check::quote_bytes(bytes, sizeof bytes - 1, out, sizeof out);
    EXPECT_STREQ(out, "\"Status: up\\x00Interface : ppp7\"");
}

// A worker's /proc/PID/cmdline: its words, each ended by a NUL.
std::string cmdline_of(const std::vector<std::string>& words) {
    std::string cmdline;
    for (const std::string& word : words) cmdline += word + '\0';
    return cmdline;
}

std::vector<std::string> words_of(const supervisor::WorkerArgv& argv) {
    // Copies the words, so that they stay as they were when the settings they were built from are
    // changed afterwards.
    return std::vector<std::string>(argv.entry, argv.entry + argv.count);
}

// Finding the path is not enough: the vi and less rows have it as their second word, just as the
// sh rows do. In the accepted rows it is followed by the worker's own arguments, slave or -r. It
// may stand as late as the third word, behind an interpreter and one option; as the fourth it is
// too far in.
TEST(CheckRunning, WorkersAreFoundAlsoAsScripts) {
    const std::vector<std::string> slave = {"/opt/quorLink/bin/loadbalance", "slave", "0"};
    std::vector<std::string> with_sh = {"/bin/sh"};
    with_sh.insert(with_sh.end(), slave.begin(), slave.end());
    std::vector<std::string> with_option = {"/bin/sh", "-e"};
    with_option.insert(with_option.end(), slave.begin(), slave.end());
    std::vector<std::string> no_hash_bang = {"sh", "/opt/quorLink/bin/loadbalance", "-r", "/opt/quorLink/etc/up"};
    struct Row {
        const char* what;
        std::vector<std::string> words;
        // The byte offset at which the worker's path begins, or -1 for no worker. "/bin/sh" and
        // its NUL take 8 bytes, "-e" and its NUL 3 more, which gives 11; "sh" alone gives 3.
        long start;
    } rows[] = {
        {"the program itself", slave, 0},
        {"a #!/bin/sh script", with_sh, 8},
        {"a script with an option on its #! line", with_option, 11},
        {"a script without #!, client form", no_hash_bang, 3},
        {"an editor on the worker file", {"vi", "/opt/quorLink/bin/loadbalance"}, -1},
        {"a look at it", {"less", "/opt/quorLink/bin/loadbalance", "README"}, -1},
        {"another program", {"/opt/quorLink/bin/loadbalancer", "slave", "0"}, -1},
        {"too far in", {"a", "b", "c", "/opt/quorLink/bin/loadbalance", "slave", "0"}, -1},
        {"nothing", {}, -1},
    };
    for (const Row& row : rows) {
        const std::string cmdline = cmdline_of(row.words);
        EXPECT_EQ(check::worker_command_line_start(cmdline.data(), cmdline.size()), row.start) << row.what;
    }
}

// A running worker is left alone when a name differs merely in case or its link is down (kept),
// and restarted when a link in use has another name or has come up since. Links not in use do not
// count: with link 1 alone in use, ppp9 on link 2 is still same.
TEST(CheckRunning, WhatTheDaemonDoesAboutARunningWorkerIsTheWatchersCall) {
    using check::RunningVerdict;
    struct Row {
        const char* what;
        std::uint32_t use1, use2;
        const char* started1;  // the names the worker was started with
        const char* started2;
        const char* now1;      // the names the links have now
        const char* now2;
        RunningVerdict verdict;
    } rows[] = {
        {"as it was", 1, 1, "ppp0", "ppp1", "ppp0", "ppp1", RunningVerdict::same},
        {"link 1 in another case", 1, 1, "ppp0", "ppp1", "PPP0", "ppp1", RunningVerdict::kept},
        {"link 1 down", 1, 1, "ppp0", "ppp1", "", "ppp1", RunningVerdict::kept},
        {"both down", 1, 1, "ppp0", "ppp1", "", "", RunningVerdict::kept},
        {"link 1 renamed", 1, 1, "ppp0", "ppp1", "ppp2", "ppp1", RunningVerdict::restarted},
        {"link 2 renamed", 1, 1, "ppp0", "ppp1", "ppp0", "ppp3", RunningVerdict::restarted},
        {"link 2 came up after the settling time", 1, 1, "ppp0", "", "ppp0", "ppp1", RunningVerdict::restarted},
        {"link 1 alone was up, link 1 in use alone", 1, 0, "ppp0", "", "ppp0", "ppp9", RunningVerdict::same},
        {"link 2 in use alone, renamed", 0, 1, "", "ppp1", "ppp0", "ppp5", RunningVerdict::restarted},
        {"link 2 in use alone, link 1 renamed", 0, 1, "ppp0", "ppp1", "ppp4", "ppp1", RunningVerdict::same},
        {"only link 2 up at start, both in use", 1, 1, "", "ppp1", "", "PPP1", RunningVerdict::kept},
    };
    for (const Row& row : rows) {
        ArgvSettings a;
        a.s.use_link1 = row.use1;
        a.s.use_link2 = row.use2;
        std::snprintf(a.s.link_names.name[0], sizeof a.s.link_names.name[0], "%s", row.started1);
        std::snprintf(a.s.link_names.name[1], sizeof a.s.link_names.name[1], "%s", row.started2);
        supervisor::WorkerArgv argv;
        supervisor::build_worker_argv(a.s, argv);
        // Taken while the settings still hold the names from the start. The names of now are
        // written into the same settings next, so building this any later would compare the new
        // names with themselves.
        const std::string running = cmdline_of(words_of(argv));
        std::snprintf(a.s.link_names.name[0], sizeof a.s.link_names.name[0], "%s", row.now1);
        std::snprintf(a.s.link_names.name[1], sizeof a.s.link_names.name[1], "%s", row.now2);
        EXPECT_EQ(check::running_verdict(a.s, running.data(), running.size()), row.verdict) << row.what;
        EXPECT_STRNE(check::running_verdict_text(row.verdict), "") << row.what;
    }

    // Other settings: another password, or slave mode against a client worker.
    ArgvSettings a;
    supervisor::WorkerArgv argv;
    supervisor::build_worker_argv(a.s, argv);
    const std::string running = cmdline_of(words_of(argv));
    std::snprintf(a.password, sizeof a.password, "changed");
    // Neither the links nor the mode changed here: a different password alone makes it
    // other_settings, not restarted, which is kept for link names.
    EXPECT_EQ(check::running_verdict(a.s, running.data(), running.size()), RunningVerdict::other_settings);
    a.s.mode = 0;
    EXPECT_EQ(check::running_verdict(a.s, running.data(), running.size()), RunningVerdict::other_settings);
    // The mode is still 0 from above, so this builds a slave worker's command line. Against the
    // same settings it is same, which shows that the mismatch before came from the client worker
    // and not from slave mode itself.
    supervisor::build_worker_argv(a.s, argv);
    const std::string slave = cmdline_of(words_of(argv));
    EXPECT_EQ(check::running_verdict(a.s, slave.data(), slave.size()), RunningVerdict::same);
}

}  // namespace
