// The settings reader: file text in, DaemonSettings out, through the same
// load_settings the daemon calls at start (only the path differs).

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/stop_latch.h"
#include "settings/settings_file.h"
#include "unit_test_support.h"

namespace {

using quorlink::settings::DaemonSettings;
using quorlink::settings::load_settings;
using quorlink::settings::parse_settings_uint;
using namespace std::string_literals;

using Fields = std::map<std::string, std::string>;

// What a missing file, a missing key or an unreadable number gives.
const Fields default_fields = {
    {"mode", "0"},       {"slave_id", "0"},  {"slave_count", "0"},
    {"server_ip", ""},   {"username", ""},   {"password", ""},
    {"use_link1", "0"},  {"use_link2", "0"}, {"external_modem", "0"},
};

Fields with(std::vector<std::pair<std::string, std::string>> changes) {
    Fields fields = default_fields;
    for (auto& [name, value] : changes) fields[name] = value;
    return fields;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class SettingsFileTest : public ::testing::Test {
protected:
    quorlink::unit_test::TempDir dir;

    void write_file(const std::string& text) {
        std::ofstream out(dir.file("settings"), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    // Loads from path into a record full of leftovers, checks what must hold
    // for every load (texts exist, link_names untouched, the file closed
    // again), frees the texts and hands back the nine fields as text.
    Fields load_from(const std::string& path) {
        DaemonSettings settings;
        std::memset(&settings, 0x5a, sizeof settings);
        settings.server_ip = settings.username = settings.password = nullptr;
        std::strcpy(settings.link_names.name[0], "keep0");
        std::strcpy(settings.link_names.name[1], "keep1");

        const int descriptors_before = quorlink::unit_test::count_open_descriptors();
        load_settings(settings, path.c_str());
        EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "settings file left open";
        EXPECT_STREQ(settings.link_names.name[0], "keep0");
        EXPECT_STREQ(settings.link_names.name[1], "keep1");

        Fields fields;
        fields["mode"] = std::to_string(settings.mode);
        fields["slave_id"] = std::to_string(settings.slave_id);
        fields["slave_count"] = std::to_string(settings.slave_count);
        fields["use_link1"] = std::to_string(settings.use_link1);
        fields["use_link2"] = std::to_string(settings.use_link2);
        fields["external_modem"] = std::to_string(settings.external_modem);
        char* const texts[] = {settings.server_ip, settings.username, settings.password};
        const char* const names[] = {"server_ip", "username", "password"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NE(texts[i], nullptr) << names[i] << " must always exist";
            fields[names[i]] = texts[i] != nullptr ? texts[i] : "<null>";
            std::free(texts[i]);  // the daemon keeps them for life; a test must not leak
        }
        return fields;
    }

    Fields load(const std::string& text) {
        write_file(text);
        return load_from(dir.file("settings"));
    }

    void SetUp() override { ASSERT_TRUE(dir.ok()); }
};

// ---------------------------------------------------------------------------
// Line format, one row per rule; every field not named in a row must keep its
// default, so a rule that leaks into another key shows up too.

struct FileCase {
    const char* name;
    std::string text;
    Fields expected;
};

const std::string sample_file =
    "# quorLink settings, keys in no particular order\n"
    "MOD_QUORLINK_USE_2ND=0\n"
    "MOD_QUORLINK_ISERVERIP=\"192.168.1.10\"\n"
    "MOD_QUORLINK_MODE=2\n"
    "MOD_QUORLINK_UNKNOWN=9\n"
    "MOD_QUORLINK_SLAVES=3\n"
    "MOD_QUORLINK_USERNAME=alice\n"
    "MOD_QUORLINK_PASSWORD=\"s3 cr=t\"\n"
    "MOD_QUORLINK_SLAVEID=4\n"
    "MOD_QUORLINK_USE_1ST=1\n"
    "MOD_QUORLINK_NONVARNO=1\n";

const Fields sample_fields = with({{"mode", "2"},
                                   {"slave_id", "4"},
                                   {"slave_count", "3"},
                                   {"server_ip", "192.168.1.10"},
                                   {"username", "alice"},
                                   {"password", "s3 cr=t"},
                                   {"use_link1", "1"},
                                   {"external_modem", "1"}});

const FileCase file_cases[] = {
    {"every_key", sample_file, sample_fields},
    {"every_key_crlf", crlf(sample_file), sample_fields},
    {"empty_file", "", default_fields},
    {"lines_without_a_key_are_skipped", "garbage\n\n=\n=2\nMOD_QUORLINK_MODE=2\n", with({{"mode", "2"}})},

    // Keys: the whole text before the first "=", ASCII case ignored.
    {"key_in_lower_case", "mod_quorlink_mode=2\n", with({{"mode", "2"}})},
    {"key_in_mixed_case", "Mod_QuorLink_UserName=bob\n", with({{"username", "bob"}})},
    {"blank_before_key", " MOD_QUORLINK_MODE=2\n", default_fields},
    {"blank_before_equals", "MOD_QUORLINK_MODE =2\n", default_fields},
    {"key_prefix_only", "MOD_QUORLINK_MOD=2\nMOD_QUORLINK_MODEX=3\n", default_fields},
    {"only_first_equals_splits", "MOD_QUORLINK_PASSWORD=a=b==\n", with({{"password", "a=b=="}})},

    // Values: no trimming; quotes.
    {"blank_after_equals_number", "MOD_QUORLINK_MODE= 2\n", with({{"mode", "2"}})},
    {"blank_after_equals_text", "MOD_QUORLINK_USERNAME= bob \n", with({{"username", " bob "}})},
    {"blank_before_opening_quote", "MOD_QUORLINK_USERNAME= \"bob\"\n", with({{"username", " \"bob"}})},
    {"quoted_number", "MOD_QUORLINK_MODE=\"2\"\n", with({{"mode", "2"}})},
    {"inner_quotes_survive", "MOD_QUORLINK_PASSWORD=\"a\"b\"\n", with({{"password", "a\"b"}})},
    {"unclosed_quote_gives_empty", "MOD_QUORLINK_PASSWORD=\"abc\n", with({{"password", ""}})},
    {"bare_value_loses_trailing_quote", "MOD_QUORLINK_PASSWORD=abc\"\n", with({{"password", "abc"}})},
    {"text_after_quoted_value_dropped", "MOD_QUORLINK_ISERVERIP=\"10.0.0.1\" # server\n",
     with({{"server_ip", "10.0.0.1"}})},
    {"quote_only_in_key_skips_line",
     "MOD_QUORLINK_USERNAME\"=evil\n\"MOD_QUORLINK_MODE=3\nMOD_QUORLINK_USERNAME=bob\n",
     with({{"username", "bob"}})},
    {"empty_quotes", "MOD_QUORLINK_USERNAME=\"\"\n", with({{"username", ""}})},

    // Line ends.
    {"cr_inside_line_ends_it", "MOD_QUORLINK_USERNAME=abc\rdef\nMOD_QUORLINK_MODE=2\n",
     with({{"username", "abc"}, {"mode", "2"}})},
    {"cr_before_closing_quote", "MOD_QUORLINK_USERNAME=\"abc\r\"\n", with({{"username", ""}})},
    {"last_line_without_lf", "MOD_QUORLINK_MODE=1\nMOD_QUORLINK_SLAVES=5",
     with({{"mode", "1"}, {"slave_count", "5"}})},

    // The first matching line wins, even when its value is empty or no number.
    {"first_match_wins", "MOD_QUORLINK_MODE=1\nmod_quorlink_mode=2\n", with({{"mode", "1"}})},
    {"first_match_wins_over_valid_number", "MOD_QUORLINK_MODE=abc\nMOD_QUORLINK_MODE=2\n", default_fields},
    {"first_match_wins_when_empty", "MOD_QUORLINK_USERNAME=\nMOD_QUORLINK_USERNAME=bob\n",
     with({{"username", ""}})},

    // Numbers through the file; the conversion itself has its own table.
    {"empty_number", "MOD_QUORLINK_SLAVES=\n", default_fields},
    {"digits_then_letters", "MOD_QUORLINK_SLAVES=12abc\n", with({{"slave_count", "12"}})},
    {"minus_one", "MOD_QUORLINK_SLAVEID=-1\n", with({{"slave_id", "4294967295"}})},
    {"quoted_blank_then_number", "MOD_QUORLINK_SLAVES=\" 7\"\n", with({{"slave_count", "7"}})},

    // A NUL byte ends the line as the reader sees it: the rest of that
    // physical line is ignored, the next one is read normally.
    {"nul_cuts_value", "MOD_QUORLINK_USERNAME=ab\0cd\nMOD_QUORLINK_MODE=2\n"s,
     with({{"username", "ab"}, {"mode", "2"}})},
    {"nul_before_equals_hides_line", "MOD_QUORLINK_MODE\0=3\nMOD_QUORLINK_MODE=2\n"s, with({{"mode", "2"}})},
    {"nul_at_line_start_hides_line", "\0MOD_QUORLINK_MODE=3\nMOD_QUORLINK_MODE=2\n"s, with({{"mode", "2"}})},
    {"nul_only_file", "\0\0\0\n\0"s, default_fields},
};

class SettingsFileCase : public SettingsFileTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileCase, LoadsFields) { EXPECT_EQ(load(GetParam().text), GetParam().expected); }

// CTest names each row after what this prints.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Settings, SettingsFileCase, ::testing::ValuesIn(file_cases));

// ---------------------------------------------------------------------------
// Over-long lines. A read takes at most 16383 characters; what a longer line
// holds beyond that is thrown away up to its LF, so a long password cannot
// plant a key of its own, and the next physical line reads normally.

constexpr std::size_t piece_length = quorlink::settings::settings_line_buffer_size - 1;
static_assert(piece_length == 16383);
const std::string password_key = "MOD_QUORLINK_PASSWORD=";
const std::size_t password_room = piece_length - password_key.size();  // 16361

struct LongLineCase {
    std::string name;
    std::string line;  // without its line end
    std::string expected_password;
    std::string expected_server_ip;
};

std::vector<LongLineCase> long_line_cases() {
    const std::string x_room(password_room, 'x');
    const std::string planted = "MOD_QUORLINK_ISERVERIP=evil";
    std::vector<LongLineCase> cases;
    for (std::size_t length : {password_room - 1, password_room, password_room + 1, std::size_t{20000}}) {
        cases.push_back({"bare value of " + std::to_string(length), password_key + std::string(length, 'x'),
                         std::string(std::min(length, password_room), 'x'), ""});
    }
    cases.push_back({"quoted value without inner quotes", password_key + "\"" + std::string(20000, 'x') + "\"", "", ""});
    cases.push_back({"quoted value cut after an inner quote",
                     password_key + "\"ab\"" + std::string(20000, 'x') + "\"", "ab", ""});
    cases.push_back({"key planted at the start of the second piece", password_key + x_room + planted, x_room, ""});
    cases.push_back({"key planted at the start of the third piece",
                     password_key + x_room + std::string(piece_length, 'y') + planted, x_room, ""});
    cases.push_back({"planted key before a genuine one", password_key + x_room + planted + "\n" +
                                                             "MOD_QUORLINK_ISERVERIP=10.0.0.1",
                     x_room, "10.0.0.1"});
    return cases;
}

std::string summary(const std::string& text) {
    std::string::size_type other = text.find_first_not_of('x');
    if (text.size() > 40 && other == std::string::npos) return std::to_string(text.size()) + " times 'x'";
    return "\"" + text.substr(0, 40) + (text.size() > 40 ? "...\"" : "\"");
}

TEST_F(SettingsFileTest, OverLongLinesKeepTheirFirstPieceOnly) {
    for (const LongLineCase& c : long_line_cases()) {
        for (const char* line_end : {"\n", "\r\n"}) {
            SCOPED_TRACE(c.name + (line_end[0] == '\r' ? ", CR LF" : ", LF"));
            const Fields fields = load(c.line + line_end + "MOD_QUORLINK_MODE=2" + line_end);
            EXPECT_EQ(summary(fields.at("password")), summary(c.expected_password));
            EXPECT_TRUE(fields.at("password") == c.expected_password);
            EXPECT_EQ(fields.at("server_ip"), c.expected_server_ip);
            EXPECT_EQ(fields.at("mode"), "2") << "the line after the long one was not read normally";
        }
    }
}

TEST_F(SettingsFileTest, OverLongLastLineWithoutLineEnd) {
    const Fields fields = load("MOD_QUORLINK_MODE=2\n" + password_key + std::string(20000, 'x'));
    EXPECT_EQ(fields.at("mode"), "2");
    EXPECT_EQ(summary(fields.at("password")), summary(std::string(password_room, 'x')));
}

// ---------------------------------------------------------------------------
// No usable file: every field takes its default, and the texts still exist.

TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
    EXPECT_EQ(load_from(dir.file("no-such-file")), default_fields);
}

TEST_F(SettingsFileTest, DirectoryInsteadOfFileGivesDefaults) { EXPECT_EQ(load_from(dir.path()), default_fields); }

// A FIFO with no writer would hold a reader in open() for ever: it is no
// settings file, and the load gives the defaults at once.
TEST_F(SettingsFileTest, FifoInsteadOfFileGivesDefaultsWithoutWaiting) {
    ASSERT_EQ(mkfifo(dir.file("settings").c_str(), 0600), 0);
    EXPECT_EQ(load_from(dir.file("settings")), default_fields);
}

// A load after one that failed or was stopped: the file of those tests (mode
// 2, password "secret") is read as ever. Frees the texts.
void expect_read_in_full(DaemonSettings& settings, const std::string& path) {
    const quorlink::settings::SettingsRead read = load_settings(settings, path.c_str());
    EXPECT_FALSE(read.stopped);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(settings.mode, 2u);
    EXPECT_STREQ(settings.password, "secret");
    std::free(settings.server_ip);
    std::free(settings.username);
    std::free(settings.password);
}

// Out of descriptors is no missing file: the load says so, and a later one,
// once a descriptor is free, reads the file.
TEST_F(SettingsFileTest, OutOfDescriptorsIsToBeTriedAgain) {
    write_file("MOD_QUORLINK_MODE=2\nMOD_QUORLINK_PASSWORD=secret\n");
    rlimit given{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &given), 0);
    rlimit low = given;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    DaemonSettings settings{};
    const quorlink::settings::SettingsRead short_read = load_settings(settings, dir.file("settings").c_str());
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &given), 0);
    EXPECT_EQ(short_read.error, EMFILE);
    EXPECT_STREQ(settings.password, "") << "the texts exist after a failed load";
    expect_read_in_full(settings, dir.file("settings"));
}

// A stop that comes during the load ends it: the load says so, with the
// texts empty, and a load once no stop is latched reads the file as ever.
TEST_F(SettingsFileTest, StopEndsTheLoad) {
    write_file(std::string(100000, 'x') + "\nMOD_QUORLINK_MODE=2\nMOD_QUORLINK_PASSWORD=secret\n");
    DaemonSettings settings{};
    quorlink::base::stop_latch.store(SIGTERM);
    const quorlink::settings::SettingsRead stopped = load_settings(settings, dir.file("settings").c_str());
    quorlink::base::stop_latch.store(0);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.error, 0);
    EXPECT_STREQ(settings.password, "") << "the texts exist after a stopped load";
    expect_read_in_full(settings, dir.file("settings"));
}

// ---------------------------------------------------------------------------
// The number conversion: what "%u" reads, with out-of-range values clamped.

TEST(SettingsNumber, ParsesLikeUnsignedConversion) {
    const struct {
        const char* text;
        std::uint32_t expected;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"2", 2},
        {"4294967295", 4294967295u},
        {"+5", 5},
        {"-0", 0},
        {"-1", 4294967295u},
        {"-2147483648", 2147483648u},
        {"-4294967295", 1},
        {"4294967296", 4294967295u},
        {"-4294967296", 4294967295u},
        {"18446744073709551617", 4294967295u},  // beyond 64 bits as well
        {"-99999999999999999999999999", 4294967295u},
        {"00000000000000000000004294967295", 4294967295u},  // leading zeros are not magnitude
        {"010", 10},
        {"0x10", 0},
        {"12abc", 12},
        {"1 2", 1},
        {" 7", 7},
        {"\t\n\v\f\r 7", 7},
        {" -1", 4294967295u},
        {"abc", 0},
        {"-", 0},
        {"+", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"--5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(parse_settings_uint(c.text), c.expected);
    }
}

}  // namespace
