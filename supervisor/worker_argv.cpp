/*
 * Builds the worker's argument vector from the settings, in a slave or a client form. Fixed words
 * and the settings' texts are pointed to where they lie, while numbers and link names are
 * formatted into buffers inside the same WorkerArgv. So the settings must outlive the vector's
 * use, and a copied WorkerArgv would still point into the first one.
 */
#include "supervisor/worker_argv.h"

#include <cstdio>

namespace quorlink::supervisor {

namespace {

// Checks no bound: entry has room for the longest client form, 14 fixed + 2 links + 19 slaves + 1
// = 36, and for the nullptr after it.
void add(WorkerArgv& argv, const char* entry) { argv.entry[argv.count++] = entry; }

void close_vector(WorkerArgv& argv) { argv.entry[argv.count] = nullptr; }

void build_slave_argv(const settings::DaemonSettings& settings, WorkerArgv& argv) {
    argv.count = 0;
    add(argv, worker_path);
    add(argv, slave_role_word);
    // The full number: a unit started under a shortened id would act as
    // another unit.
    std::snprintf(argv.slave_id, sizeof argv.slave_id, "%u", static_cast<unsigned>(settings.slave_id));
    add(argv, argv.slave_id);
    close_vector(argv);
}

void build_client_argv(const settings::DaemonSettings& settings, WorkerArgv& argv) {
    argv.count = 0;
    add(argv, worker_path);
    add(argv, "-r");
    add(argv, up_script_path);
    add(argv, "-i");
    add(argv, bond_interface_name);
    add(argv, "-a");
    add(argv, "-u");
    add(argv, settings.username);
    add(argv, "-p");
    add(argv, settings.password);
    add(argv, "-f");
    add(argv, cleanup_script_path);
    add(argv, client_role_word);
    add(argv, settings.server_ip);

    const std::uint32_t use_link[base::link_count] = {settings.use_link1, settings.use_link2};
    for (std::size_t link = 0; link < base::link_count; ++link) {
        const char* name = settings.link_names.name[link];
        // A link that is switched off or has no name adds no entry at all, not an empty one.
        if (use_link[link] != 0 && name[0] != '\0') {
            std::snprintf(argv.link_argument[link], sizeof argv.link_argument[link], "+%s", name);
            add(argv, argv.link_argument[link]);
        }
    }

    // Keeps the writes to slave_number within its 19 rows: a slave_count of 25 gives "1" to "19",
    // and 0 gives none.
    const std::uint32_t slaves = settings.slave_count < max_slave_count ? settings.slave_count : max_slave_count;
    for (std::uint32_t number = 1; number <= slaves; ++number) {
        std::snprintf(argv.slave_number[number - 1], sizeof argv.slave_number[number - 1], "%u",
                      static_cast<unsigned>(number));
        add(argv, argv.slave_number[number - 1]);
    }

    if (settings.external_modem != 0) add(argv, external_modem_word);
    close_vector(argv);
}

}  // namespace

void build_worker_argv(const settings::DaemonSettings& settings, WorkerArgv& argv) {
    if (settings::is_client_mode(settings)) {
        build_client_argv(settings, argv);
    } else {
        build_slave_argv(settings, argv);
    }
}

}  // namespace quorlink::supervisor
