#pragma once

#include <cstddef>
#include <cstdint>

#include "base/child_start.h"
#include "base/link_names.h"
#include "settings/daemon_settings.h"

namespace quorlink::supervisor {

constexpr const char worker_path[] = "/opt/quorLink/bin/loadbalance";
constexpr const char up_script_path[] = "/opt/quorLink/etc/up";
constexpr const char cleanup_script_path[] = "/opt/quorLink/etc/cleanup";
constexpr const char bond_interface_name[] = "debond0";
constexpr const char client_role_word[] = "autoclient";
constexpr const char slave_role_word[] = "slave";
constexpr const char external_modem_word[] = "extmodem";

// More slaves than this are clamped to this many.
constexpr std::uint32_t max_slave_count = 19;
constexpr std::size_t client_fixed_entries = 14;
// 14 fixed entries, 2 link arguments, 19 slave numbers, "extmodem".
constexpr std::size_t max_worker_argv_entries = client_fixed_entries + base::link_count + max_slave_count + 1;
// A worker that is a script without "#!" gets its command line through
// /bin/sh, which the child start can hand this many entries and no more.
static_assert(max_worker_argv_entries <= base::most_script_arguments,
              "the longest worker command line would not reach a script without #! whole");

// The texts a command line is formatted into, and the vector itself. It
// lives in the caller's frame for one launch: the vfork child reads it before
// it replaces its image.
struct WorkerArgv {
    char slave_id[11];  // any 32-bit value in "%u"
    char link_argument[base::link_count][1 + base::link_name_size];
    char slave_number[max_slave_count][5];
    const char* entry[max_worker_argv_entries + 1];  // closed by nullptr
    std::size_t count;                               // entries before the nullptr
};

// The command line the settings ask for: in slave mode the worker path,
// "slave" and slave_id; in client mode the client form, with the links of
// settings.link_names.
void build_worker_argv(const settings::DaemonSettings& settings, WorkerArgv& argv);

}  // namespace quorlink::supervisor
