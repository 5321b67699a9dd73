#pragma once

#include <cstdint>

#include "base/link_names.h"

namespace quorlink::settings {

// Loaded once at start and then only read, except for link_names, which each
// client-mode start rewrites while no watcher runs.
struct DaemonSettings {
    std::uint32_t mode;            // 2: client mode; anything else: slave mode
    std::uint32_t slave_id;        // slave mode: this unit's number
    std::uint32_t slave_count;     // client mode: the slaves are numbered 1..slave_count
    char* server_ip;               // owned, never freed, never null
    char* username;                // owned, never freed, never null
    char* password;                // owned, never freed, never null
    std::uint32_t use_link1;       // 0 or non-zero
    std::uint32_t use_link2;       // 0 or non-zero
    std::uint32_t external_modem;  // 0 or non-zero
    base::LinkNames link_names;
};

constexpr std::uint32_t client_mode = 2;

inline bool is_client_mode(const DaemonSettings& s) { return s.mode == client_mode; }

}  // namespace quorlink::settings
