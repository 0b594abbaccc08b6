#pragma once

// What the service restarts after an accepted settings update. The host registers it as the web
// side's settings-applied callback (ServiceContext::settingsApplied), so that the settings endpoint
// only saves and reports, and the one place that knows every subsystem decides what follows.

#include <atomic>
#include <functional>
#include <memory>

namespace lumastra {

class DirectorEngine;
class OscServer;

// The callback: unless the service is stopping (its components are then on their way out), the
// director engine reloads its settings, its PTZ clients and its video mixer and reconfigures the
// DHD client, then the OSC server applies its settings, in this order. An empty handle is skipped.
std::function<void()> settingsInForce(std::shared_ptr<DirectorEngine> director, std::shared_ptr<OscServer> osc,
                                      std::shared_ptr<const std::atomic<bool>> stopping);

}  // namespace lumastra
