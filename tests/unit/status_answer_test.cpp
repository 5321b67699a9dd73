// The status tool's output → the answer, compared with what the awk filter
// the daemon used to run gave: each output goes through
// `awk '/Interface/ {print $3}'` of BusyBox, mawk and gawk, and the daemon's
// view of that (the first line, at most probe_line_size - 1 characters, up
// to a NUL) must be the filter's answer. BusyBox's awk is the router's and
// the reference; mawk and gawk may differ from it only where an output holds
// a CR, VT, FF or NUL, which they do not take as BusyBox does (see the
// rows below), and every such difference is printed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "links/status_answer.h"

namespace {

using quorlink::links::probe_line_size;
using quorlink::links::status_answer_feed;
using quorlink::links::status_answer_finish;
using quorlink::links::status_answer_start;
using quorlink::links::StatusAnswer;

std::string answer_of(const std::string& output, std::size_t piece = 0) {
    StatusAnswer answer;
    status_answer_start(answer);
    if (piece == 0) piece = output.size() + 1;
    for (std::size_t at = 0; at < output.size(); at += piece)
        status_answer_feed(answer, output.data() + at, std::min(piece, output.size() - at));
    return status_answer_finish(answer);
}

struct Awk {
    const char* name;
    const char* command;  // the program, found if its first word is installed
    const char* path;
};

const Awk awks[] = {
    {"BusyBox awk", "busybox awk", "/bin/busybox"},
    {"mawk", "mawk", "/usr/bin/mawk"},
    {"gawk", "gawk", "/usr/bin/gawk"},
};

const char* installed(const Awk& awk) {
    if (access(awk.path, X_OK) == 0) return awk.path;
    if (std::strcmp(awk.path, "/bin/busybox") == 0 && access("/usr/bin/busybox", X_OK) == 0) return "/usr/bin/busybox";
    return nullptr;
}

// Runs many outputs through one awk in one go: each is followed by a line
// end (which ends a last record without one, as the end of the output does)
// and a marker record whose third field names it. The first line printed
// after a marker is the next output's answer; no line before the next
// marker means no answer. Marker texts hold '@', which no output holds.
std::vector<std::string> awk_answers(const Awk& awk, const std::vector<std::string>& outputs) {
    char input_path[] = "/tmp/quorlink-awk-input-XXXXXX";
    const int fd = mkstemp(input_path);
    if (fd < 0) return {};
    std::string input;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        input += outputs[i] + "\nInterface @ @" + std::to_string(i) + "@\n";
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::vector<std::string> answers(outputs.size());
    if (written) {
        std::string command = std::string(awk.command) + " '/Interface/ {print $3}' < " + input_path;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::string printed;
            char chunk[65536];
            std::size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) printed.append(chunk, got);
            pclose(pipe);
            std::size_t next = 0;
            bool answered = false;
            std::size_t at = 0;
            while (at < printed.size() && next < outputs.size()) {
                std::size_t end = printed.find('\n', at);
                if (end == std::string::npos) end = printed.size();
                std::string line = printed.substr(at, end - at);
                at = end + 1;
                if (line == "@" + std::to_string(next) + "@") {
                    ++next;
                    answered = false;
                } else if (!answered) {
                    // What the daemon read of the filter's output.
                    line.resize(std::min(line.size(), probe_line_size - 1));
                    line.resize(std::strlen(line.c_str()));
                    answers[next] = line;
                    answered = true;
                }
            }
        }
    }
    unlink(input_path);
    return answers;
}

bool holds_other_white_space(const std::string& output) {
    return output.find_first_of(std::string("\r\v\f\0", 4)) != std::string::npos;
}

std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Compares every output's answer with every installed awk's.
void compare_with_awks(const std::vector<std::string>& outputs) {
    std::vector<std::string> ours;
    for (const std::string& output : outputs) {
        ours.push_back(answer_of(output));
        // Fed in pieces of any size, the answer is the same.
        for (std::size_t piece : {1, 2, 7, 64})
            ASSERT_EQ(answer_of(output, piece), ours.back()) << shown(output) << " in pieces of " << piece;
    }
    bool any = false;
    for (const Awk& awk : awks) {
        if (!installed(awk)) {
            std::printf("%s is not installed: not compared\n", awk.name);
            continue;
        }
        any = true;
        const std::vector<std::string> theirs = awk_answers(awk, outputs);
        ASSERT_EQ(theirs.size(), outputs.size()) << awk.name;
        const bool reference = &awk == &awks[0];
        unsigned differences = 0;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (theirs[i] == ours[i]) continue;
            if (reference || !holds_other_white_space(outputs[i])) {
                ADD_FAILURE() << awk.name << " gives \"" << shown(theirs[i]) << "\", the daemon \"" << shown(ours[i])
                              << "\" for \"" << shown(outputs[i]) << "\"";
            } else if (++differences <= 5) {
                std::printf("%s differs from BusyBox on \"%s\": \"%s\" against \"%s\"\n", awk.name,
                            shown(outputs[i]).c_str(), shown(theirs[i]).c_str(), shown(ours[i]).c_str());
            }
        }
        if (differences) std::printf("%s: %u outputs answered otherwise than BusyBox\n", awk.name, differences);
    }
    if (!any) GTEST_SKIP() << "no awk installed to compare with";
}

TEST(StatusAnswer, Table) {
    const std::string long_name(300, 'x');
    const std::string long_line = std::string(10000, 'y') + " Interface " + long_name + "\n";
    const struct {
        std::string output;
        std::string answer;
    } rows[] = {
        {"Interface : ppp0\n", "ppp0"},
        {"  Status: up\n  Interface : ppp0\n  Uptime : 10\n", "ppp0"},
        {"Interface : ppp0\nInterface : ppp1\n", "ppp0"},         // the first such line counts
        {"Interface : N/A\n", "N/A"},                            // the daemon's line rule clears the slot then
        {"Interface ppp0\nInterface : ppp1\n", ""},              // fewer than three fields: an empty answer
        {"Interfaces x ppp2\n", "ppp2"},                         // "Interface" inside a word
        {"MyInterface=x y z\n", "z"},
        {"a b c Interface\n", "c"},                              // the third field, wherever the word stands
        {"interface : ppp0\n", ""},                              // the case matters
        {"Inter face : ppp0\n", ""},
        {"\t Interface\t\t:  ppp0  \n", "ppp0"},                 // runs of blanks and tabs
        {"Interface : ppp0\r\n", "ppp0"},                        // CR separates fields
        {"x\ry Interface\n", "Interface"},
        {"Interface\v:\fppp0\n", "ppp0"},                        // so do VT and FF
        {"Interface : ppp0", "ppp0"},                            // no final line end
        {"\n\n\nInterface : ppp0\n\n", "ppp0"},                  // blank lines
        {"", ""},
        {"\n", ""},
        {"Status: up\n", ""},
        {std::string("xx\0Interface : ppp0\n", 20), "ppp0"},     // a NUL ends a record
        {std::string("Inter\0face : ppp0\n", 18), ""},
        {std::string("Interface : pp\0p0\n", 18), "pp"},
        {std::string("Interface :\0 ppp0\n", 18), ""},
        {"Interface : \xa0ppp0\n", "\xa0ppp0"},                   // other bytes are field characters
        {long_line, long_name.substr(0, probe_line_size - 1)},
        {"Interface : " + long_name + "\nInterface : ppp0\n", long_name.substr(0, probe_line_size - 1)},
    };
    std::vector<std::string> outputs;
    for (const auto& row : rows) {
        EXPECT_EQ(answer_of(row.output), row.answer) << shown(row.output);
        outputs.push_back(row.output);
    }
    compare_with_awks(outputs);
}

TEST(StatusAnswer, RandomOutputsAsTheAwkFilterGives) {
    // Outputs made of pieces a status tool's text is made of, and the bytes
    // that trip filters up. A fixed seed: the same outputs every run.
    const char* const pieces[] = {"Interface", "Interface", "Inter", "face", "interface", "ppp0", "N/A", ":",
                                  "wwan0", " ", " ", "  ", "\t", "\n", "\n", "\r", "\r\n", "\v", "\f",
                                  "x", "Status", "=", "-", "\xa0", "\x01"};
    std::mt19937 random(20261218);
    std::vector<std::string> outputs;
    for (int i = 0; i < 4000; ++i) {
        std::string output;
        const int count = std::uniform_int_distribution<int>(0, 30)(random);
        for (int p = 0; p < count; ++p) {
            const int pick = std::uniform_int_distribution<int>(0, static_cast<int>(std::size(pieces)))(random);
            if (pick == static_cast<int>(std::size(pieces)))
                output += std::string(1, '\0');
            else
                output += pieces[pick];
        }
        if (i % 50 == 0) output += std::string(std::uniform_int_distribution<int>(100, 400)(random), 'z');
        outputs.push_back(output);
    }
    compare_with_awks(outputs);
}

}  // namespace
