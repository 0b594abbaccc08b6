#pragma once

// The shared handles that the web side holds: the request-handler factory keeps one copy and
// hands a copy to every stateful request handler. Copies share the same objects. Any handle may
// be empty; whoever needs an empty one skips what needs it.

#include <atomic>
#include <functional>
#include <memory>

namespace lumastra {

class SettingsStore;
class EventBus;
class DirectorEngine;
class DhdClient;
class OscServer;
class ClientRegistry;
class LoginThrottle;

struct ServiceContext {
    std::shared_ptr<SettingsStore> settingsStore;
    std::shared_ptr<EventBus> eventBus;
    std::shared_ptr<DirectorEngine> director;
    std::shared_ptr<DhdClient> dhdClient;
    std::shared_ptr<OscServer> oscServer;
    std::shared_ptr<ClientRegistry> clientRegistry;
    // Set first thing when the service stops; an empty handle counts as false.
    std::shared_ptr<std::atomic<bool>> shuttingDown;
    // Called by the settings endpoint once an update was accepted and saved (or its save failed:
    // it is in force in memory either way). The host puts the new settings in force; empty: nothing
    // is restarted.
    std::function<void()> settingsApplied;
    // The login attempts' counts and locks; empty: the service's own (processLoginThrottle).
    std::shared_ptr<LoginThrottle> loginThrottle;

    bool isShuttingDown() const { return shuttingDown && shuttingDown->load(); }
};

}  // namespace lumastra
