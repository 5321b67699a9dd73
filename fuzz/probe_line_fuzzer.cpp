// The probe's decision on one line of the status tool's output, fed arbitrary
// bytes: what ends up in the link's slot.
//
// The slot is a heap block of exactly one slot's size, so a write past it is
// an AddressSanitizer finding (inside LinkNames it would silently land in the
// other link's slot). It starts filled with a stale name, which must never
// survive in any part. The result is checked against the rule the probe
// follows: the first probe_line_size - 1 characters, cut at the first CR,
// then the first LF; empty, containing "N/A" or too long for a slot means no
// name; anything else is the name, as it stands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "links/link_probe.h"

namespace {

using quorlink::links::link_name_size;
using quorlink::links::probe_line_size;

std::string expected_slot(const char* line) {
    std::string text(line, strnlen(line, probe_line_size - 1));
    for (char end : {'\r', '\n'}) {
        const std::size_t at = text.find(end);
        if (at != std::string::npos) text.resize(at);
    }
    if (text.empty() || text.find("N/A") != std::string::npos || text.size() >= link_name_size) return "";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The line as the probe hands it over: a C text, so a NUL in the output
    // ends it there.
    char* line = new char[size + 1];
    std::memcpy(line, data, size);
    line[size] = '\0';

    char* slot = new char[link_name_size];
    std::memset(slot, 'S', link_name_size - 1);
    slot[link_name_size - 1] = '\0';

    quorlink::links::apply_probe_line(*reinterpret_cast<char(*)[link_name_size]>(slot), line);

    const std::string want = expected_slot(line);
    if (std::memchr(slot, '\0', link_name_size) == nullptr) {
        std::fprintf(stderr, "slot is not terminated\n");
        std::abort();
    }
    if (want != slot) {
        std::fprintf(stderr, "slot holds \"%s\", the rule gives \"%s\"\n", slot, want.c_str());
        std::abort();
    }
    delete[] slot;
    delete[] line;
    return 0;
}
