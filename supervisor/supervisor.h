#pragma once

#include "settings/daemon_settings.h"
#include "supervisor/sole_worker.h"

namespace quorlink::supervisor {

constexpr unsigned poll_interval_seconds = 1;
constexpr unsigned restart_pause_seconds = 3;
constexpr unsigned failed_start_pause_seconds = 1;
constexpr unsigned settings_retry_seconds = 1;

// The daemon itself: detaches, installs the stop handlers, opens the log,
// loads the settings and supervises. Returns 0 after an orderly stop and
// never otherwise.
int run_supervisor();

// Installs on_stop_signal for SIGINT, SIGTERM and SIGQUIT, then lets the
// three in should the starter have handed them blocked.
void install_stop_handlers();

// Loads the settings, trying again each second (logged once) while they
// cannot be opened or read for a lack of descriptors or memory. False when
// a stop came first.
bool load_settings_once_possible(settings::DaemonSettings& settings);

// The supervision loop over loaded settings: starts the worker, polls it,
// restarts it 3 s after its end, and returns 0 once a stop is latched and no
// worker is left. Each start waits for the claim on the mount namespace and
// for any worker left by a dead daemon to end (see sole_worker.h); the claim
// is let go on return.
int supervise(settings::DaemonSettings& settings);
int supervise(settings::DaemonSettings& settings, Claim& claim);

}  // namespace quorlink::supervisor
