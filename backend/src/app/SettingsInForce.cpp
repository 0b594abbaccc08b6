/*
 * Builds a callback that shares ownership of both components and the stop flag, so they live at
 * least as long as it does.
 */
#include "app/SettingsInForce.h"

#include "director/DirectorEngine.h"
#include "osc/OscServer.h"

namespace lumastra {

std::function<void()> settingsInForce(std::shared_ptr<DirectorEngine> director, std::shared_ptr<OscServer> osc,
                                      std::shared_ptr<const std::atomic<bool>> stopping) {
    return [director = std::move(director), osc = std::move(osc), stopping = std::move(stopping)] {
        // Read once per call; a stop that begins during the reloads below does not cut them short.
        if (stopping && stopping->load()) return;
        if (director) {
            director->reloadSettings();
            director->reloadPtzClients();
            director->reloadSwitcher();
            director->reconfigureDhd();
        }
        if (osc) osc->applySettings();
    };
}

}  // namespace lumastra
