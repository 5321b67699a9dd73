#pragma once

#include <cstddef>

namespace quorlink::base {

// A Linux interface name is at most 15 characters (IFNAMSIZ less the
// terminator), so a slot holds any real name whole.
constexpr std::size_t link_name_size = 16;
constexpr std::size_t link_count = 2;

// The two links' interface names, link 1 (index 0) first. An empty slot means
// the link has no interface name: it is down, or the status tool said "N/A".
struct LinkNames {
    char name[link_count][link_name_size];
};

// ASCII case-insensitive equality; interface names are compared this way.
bool link_name_equal(const char* a, const char* b);

}  // namespace quorlink::base
