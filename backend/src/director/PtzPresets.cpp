// The PTZ camera clients of the director: rebuilt whole from the settings, looked up by camera name.

#include <Poco/Logger.h>

#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "devices/ObsbotOscClient.h"
#include "devices/ViscaPtzClient.h"
#include "director/DirectorEngine.h"

namespace lumastra {

void DirectorEngine::reloadPtzClients() {
    if (!settings_) return;
    // Only constructed: nothing goes to a camera until a preset is recalled.
    PtzClientMap fresh;
    for (const PtzCameraConfig& c : settings_->ptzCameras())
        fresh[c.name] = std::make_shared<ViscaPtzClient>(c.name, c.name, c.ip, c.port, false, now_);
    for (const ObsbotCameraConfig& c : settings_->obsbotCameras()) {
        if (!c.enabled) continue;
        fresh[c.name] = std::make_shared<ObsbotOscClient>(c.name, c.name, c.ip, c.port, c.deviceIndex,
                                                          c.model, c.transport, now_);
    }
    const std::size_t count = fresh.size();
    {
        std::lock_guard lock(switcherMutex_);
        ptzClients_.swap(fresh);
    }
    // The old clients go with `fresh` here, or later with the last call still running on one.
    logger_.information("Reloaded " + std::to_string(count) + " PTZ/OBSBOT camera clients");
}

bool DirectorEngine::recallPtzPreset(const std::string& cameraName, int preset) {
    std::shared_ptr<IPtzClient> client;
    {
        std::lock_guard lock(switcherMutex_);
        if (const auto it = ptzClients_.find(cameraName); it != ptzClients_.end()) client = it->second;
    }
    if (!client) {
        if (auto line = unknownCameraLines_.admit("PTZ preset not recalled: no active camera named " +
                                                  safeLogText(cameraName)))
            logger_.warning(*line);
        return false;
    }
    return client->recallPreset(preset);
}

}  // namespace lumastra
