// The worker's command line: settings (and the link names found at start) in,
// the exact argument vector out, as execvp will see it.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_start.h"
#include "settings/daemon_settings.h"
#include "base/process_scan.h"
#include "supervisor/worker_argv.h"

namespace {

using quorlink::settings::DaemonSettings;
using quorlink::supervisor::build_worker_argv;
using quorlink::supervisor::WorkerArgv;
using Argv = std::vector<std::string>;

// Settings written the way a row reads: start from a client or a slave unit
// and change what the row is about.
struct Settings {
    // Value-initialised, so a field that a row doesn't set is zero. The three text members are
    // pointers, and the constructors aim them at the arrays below, in the same object.
    DaemonSettings s{};
    char server_ip[32] = "10.0.0.1";
    char username[32] = "bob";
    char password[32] = "secret";

    // Runs after the arrays have their default texts, so a row that never calls texts() still has
    // three valid strings.
    Settings() {
        s.server_ip = server_ip;
        s.username = username;
        s.password = password;
    }
    // Needed because the chained setters return a reference to a temporary, and turning that into
    // a row or a return value copies it. A memberwise copy would keep pointers into the
    // temporary's arrays, which are gone once the full expression ends.
    Settings(const Settings& other) : Settings() {
        DaemonSettings copy = other.s;
        // The pointers are redirected in the local copy before it is assigned, so s takes every
        // plain field from other but refers only to its own arrays, which the memcpy calls below
        // then fill.
        copy.server_ip = server_ip;
        copy.username = username;
        copy.password = password;
        s = copy;
        std::memcpy(server_ip, other.server_ip, sizeof server_ip);
        std::memcpy(username, other.username, sizeof username);
        std::memcpy(password, other.password, sizeof password);
    }
    // Memberwise assignment would bring back the shared pointers that the copy constructor avoids;
    // rows are only ever constructed.
    Settings& operator=(const Settings&) = delete;

    // The setters return the object itself so that calls can be chained, and a later call wins:
    // slave(5).mode(1) ends with mode 1, not the 0 that slave() put there.
    Settings& mode(std::uint32_t v) { s.mode = v; return *this; }
    Settings& slave_id(std::uint32_t v) { s.slave_id = v; return *this; }
    Settings& slaves(std::uint32_t v) { s.slave_count = v; return *this; }
    Settings& use(std::uint32_t link1, std::uint32_t link2) { s.use_link1 = link1; s.use_link2 = link2; return *this; }
    Settings& ext(std::uint32_t v) { s.external_modem = v; return *this; }
    Settings& names(const char* link1, const char* link2) {
        // snprintf rather than strncpy: it always terminates, and a name that
        // does not fit a slot is cut as the daemon's own slots are.
        std::snprintf(s.link_names.name[0], sizeof s.link_names.name[0], "%s", link1);
        std::snprintf(s.link_names.name[1], sizeof s.link_names.name[1], "%s", link2);
        return *this;
    }
    // At most 31 characters are copied and strncpy fills the rest of that span with zeros. The
    // last byte stays zero from the array's initialiser, so the text is terminated, and an empty
    // argument wipes the default completely.
    Settings& texts(const char* server, const char* user, const char* pass) {
        std::strncpy(server_ip, server, sizeof server_ip - 1);
        std::strncpy(username, user, sizeof username - 1);
        std::strncpy(password, pass, sizeof password - 1);
        return *this;
    }
};

// Mode 2 selects the client form. The rows with modes 0, 1, 3 and 4294967295 all expect the slave
// form.
Settings client() { return Settings().mode(2); }
Settings slave(std::uint32_t id) { return Settings().mode(0).slave_id(id); }

Argv slave_line(const char* id) { return {"/opt/quorLink/bin/loadbalance", "slave", id}; }

// Fourteen fixed entries, the server being the last, then the tail: link names with a leading
// plus, slave numbers, and the external modem word, in that order.
Argv client_line(const Argv& tail, const char* server = "10.0.0.1", const char* user = "bob",
                 const char* pass = "secret") {
    Argv line = {"/opt/quorLink/bin/loadbalance", "-r", "/opt/quorLink/etc/up", "-i", "debond0", "-a", "-u", user,
                 "-p", pass, "-f", "/opt/quorLink/etc/cleanup", "autoclient", server};
    line.insert(line.end(), tail.begin(), tail.end());
    return line;
}

// Counts from 1, so 19 gives "1" to "19" and 0 gives an empty list.
Argv numbers_up_to(int last) {
    Argv numbers;
    for (int n = 1; n <= last; ++n) numbers.push_back(std::to_string(n));
    return numbers;
}

// Takes the left side by value, so a chained sum builds up in a copy and keeps the order in which
// its parts are written.
Argv operator+(Argv a, const Argv& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the entries into strings, so the result stays valid after the settings are gone. The
// caller supplies argv, which lets a test build twice into the same storage.
Argv built(const DaemonSettings& settings, WorkerArgv& argv) {
    build_worker_argv(settings, argv);
    Argv entries;
    for (std::size_t i = 0; i < argv.count; ++i) {
        EXPECT_NE(argv.entry[i], nullptr) << "entry " << i;
        // Making a std::string from a null pointer is undefined, so a null entry becomes a visible
        // placeholder and the test carries on to show the whole vector.
        entries.push_back(argv.entry[i] != nullptr ? argv.entry[i] : "<null>");
    }
    // execvp finds the end of the vector by this null, not by count, so the slot just past the
    // last counted entry matters as much as the entries.
    EXPECT_EQ(argv.entry[argv.count], nullptr) << "the vector must be closed by a null entry";
    return entries;
}

struct ArgvCase {
    const char* name;
    Settings settings;
    Argv expected;
};

// A link appears only if its use flag is non-zero and its name is not empty. Slave numbers stop at
// 19, so counts of 20 and 4294967295 give the same list.
const ArgvCase argv_cases[] = {
    // Slave form, whatever the client settings say.
    {"slave_id_7", slave(7), slave_line("7")},
    {"slave_id_0", slave(0), slave_line("0")},
    {"slave_id_123_whole", slave(123), slave_line("123")},
    {"slave_id_largest", slave(4294967295u), slave_line("4294967295")},
    {"mode_1_is_slave", slave(5).mode(1).use(1, 1).names("ppp0", "usb0").slaves(3).ext(1), slave_line("5")},
    {"mode_3_is_slave", slave(5).mode(3).use(1, 1).names("ppp0", "usb0").slaves(3).ext(1), slave_line("5")},
    {"mode_largest_is_slave", slave(5).mode(4294967295u).use(1, 1).names("ppp0", "usb0"), slave_line("5")},

    // Client form.
    {"link1_and_two_slaves", client().use(1, 0).names("ppp0", "").slaves(2),
     client_line({"+ppp0", "1", "2"})},
    {"only_link2_named", client().use(0, 1).names("", "usb0"), client_line({"+usb0"})},
    {"link1_named_but_only_link2_used", client().use(0, 1).names("ppp0", "usb0"), client_line({"+usb0"})},
    {"both_used_only_link2_named", client().use(1, 1).names("", "usb0"), client_line({"+usb0"})},
    {"both_flags_0_names_present", client().use(0, 0).names("ppp0", "usb0").slaves(1),
     client_line({"1"})},
    {"use_flags_any_non_zero", client().use(7, 4294967295u).names("ppp0", "usb0"),
     client_line({"+ppp0", "+usb0"})},
    {"no_slaves_no_extras", client().slaves(0), client_line({})},
    {"external_modem_only", client().ext(1), client_line({"extmodem"})},
    {"longest_line", client().use(1, 1).names("ppp0", "usb0").slaves(19).ext(1),
     client_line(Argv{"+ppp0", "+usb0"} + numbers_up_to(19) + Argv{"extmodem"})},
    {"slave_count_20_clamped", client().slaves(20), client_line(numbers_up_to(19))},
    {"slave_count_largest_clamped", client().use(1, 1).names("ppp0", "usb0").slaves(4294967295u).ext(1),
     client_line(Argv{"+ppp0", "+usb0"} + numbers_up_to(19) + Argv{"extmodem"})},
    {"empty_texts_kept_as_entries", client().texts("", "", "").slaves(1), client_line({"1"}, "", "", "")},
    {"interface_names_of_15", client().use(1, 1).names("abcdefghijklmno", "ABCDEFGHIJKLMNO"),
     client_line({"+abcdefghijklmno", "+ABCDEFGHIJKLMNO"})},
};

class WorkerArgvCase : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(WorkerArgvCase, BuildsExactVector) {
    WorkerArgv argv;
    EXPECT_EQ(built(GetParam().settings.s, argv), GetParam().expected);
    EXPECT_EQ(argv.count, GetParam().expected.size());
}

// CTest names each row after what this prints.
void PrintTo(const ArgvCase& c, std::ostream* out) { *out << c.name; }

// ValuesIn copies the rows into its own container, so each Settings goes through its copy
// constructor again and ends up pointing at its own texts.
INSTANTIATE_TEST_SUITE_P(Worker, WorkerArgvCase, ::testing::ValuesIn(argv_cases));

// 14 fixed entries + 2 links + 19 slave numbers + 1 modem word = 36. The closing null is not
// counted, so the entry array needs room for 37 pointers.
TEST(WorkerArgv, LongestLineHas36Entries) {
    WorkerArgv argv;
    // The temporary Settings ends with this statement, so only count is looked at afterwards, not
    // the entries.
    built(client().use(1, 1).names("ppp0", "usb0").slaves(19).ext(1).s, argv);
    EXPECT_EQ(argv.count, 36u);
}

// The launcher builds into a WorkerArgv on its own frame, whose bytes are
// whatever the stack held: the vector must be closed where count says, with
// nothing of the earlier contents behind it (shown here by building a short
// line over a long one, and over filler bytes).
TEST(WorkerArgv, ShortLineOverLongOne) {
    WorkerArgv argv;
    // The filler makes every pointer non-null, so a missing closing null can't pass by luck.
    std::memset(&argv, 0x7f, sizeof argv);
    built(client().use(1, 1).names("ppp0", "usb0").slaves(19).ext(1).s, argv);
    // Three entries go over 36, so entry[3], which held "-i", must now be null. The client line
    // after it has 14, so entry[14], which held "+ppp0", must be null too.
    EXPECT_EQ(built(slave(7).s, argv), slave_line("7"));
    EXPECT_EQ(built(client().s, argv), client_line({}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Whether a process's command line runs the worker: the daemon's look for a
// worker left by a dead daemon.

TEST(WorkerCommandLine, TellsAWorkerFromAnythingElse) {
    using namespace std::string_literals;
    // The list carries no length; the null marks its end.
    const char* const first_words[] = {"-r", "slave", nullptr};
    const struct {
        const char* what;
        // The words are separated by NUL bytes, so the rows use the s suffix, which keeps the
        // length past the first NUL. Literals are split before a digit, as in "slave\0" "0\0",
        // because \00 would be read as a single octal escape.
        std::string command_line;
        bool runs;
    } cases[] = {
        {"a binary worker", "/opt/quorLink/bin/loadbalance\0slave\0" "0\0"s, true},
        {"a client worker", "/opt/quorLink/bin/loadbalance\0-r\0/opt/quorLink/etc/up\0"s, true},
        {"a script run by its #! interpreter", "/bin/sh\0/opt/quorLink/bin/loadbalance\0-r\0"s, true},
        {"another word after the path", "/opt/quorLink/bin/loadbalance\0autoclient\0"s, false},
        {"a script with one option on its #! line", "/bin/sh\0-e\0/opt/quorLink/bin/loadbalance\0slave\0"s, true},
        {"a script without #!", "sh\0/opt/quorLink/bin/loadbalance\0slave\0" "3\0"s, true},
        {"an editor on the worker", "vi\0/opt/quorLink/bin/loadbalance\0"s, false},
        {"another path", "/opt/quorLink/bin/loadbalance.old\0slave\0"s, false},
        {"the path further on", "a\0b\0c\0/opt/quorLink/bin/loadbalance\0slave\0"s, false},
        {"a word cut off by the read", "/opt/quorLink/bin/loadbalance\0sla"s, false},
        {"nothing (a zombie)", ""s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The path counts as first, second or third word, but not as fourth, and the word right
        // after it must be one of first_words in full: "sla" without its closing NUL does not
        // match. Length is passed separately because the text holds NULs.
        EXPECT_EQ(quorlink::base::command_line_runs(c.command_line.data(), c.command_line.size(),
                                                    "/opt/quorLink/bin/loadbalance", first_words),
                  c.runs);
    }
}
