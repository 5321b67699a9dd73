#pragma once

#include <cstddef>

#include <sys/types.h>

namespace quorlink::base {

// A process another process found running: what the daemon needs to tell a
// worker of its own from one a dead daemon left behind.
struct ProcessSeen {
    pid_t pid;
    pid_t parent;
};

// Whether a command line runs the program at path with one of first_words
// (a null-terminated list) as the word after the path: the path as
// the first word (a binary), or as the second or third word after an
// interpreter and at most one option of its (a script, "#!" or not). Pure,
// for the tests: command_line holds NUL-separated words, length bytes.
bool command_line_runs(const char* command_line, std::size_t length, const char* path,
                       const char* const* first_words);

}  // namespace quorlink::base
