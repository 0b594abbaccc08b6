#pragma once

// Lookups that tie camera references and scenes to perspectives, and the resolution of which
// perspective is on air and which is cued. Pure functions; every comparison is byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "director/DirectorTypes.h"

namespace lumastra {

using PerspectiveList = std::vector<Perspective>;

// The camera reference of every wide and discussion shot.
std::string wideReference(const DirectorSettings& settings);

// Each gives the index of the first matching perspective, or nothing; an empty key matches nothing.
std::optional<std::size_t> findPerspectiveById(const PerspectiveList& list, const std::string& id);
// By id, then by name, then by a non-empty target camera id.
std::optional<std::size_t> findPerspectiveByRef(const PerspectiveList& list, const std::string& reference);
std::optional<std::size_t> findPerspectiveByScene(const PerspectiveList& list, const std::string& scene);
// By id, else by reference, else by scene.
std::optional<std::size_t> findPerspective(const PerspectiveList& list, const std::string& id,
                                           const std::string& reference, const std::string& scene);

// The fields of the director's state that name the shots on air, in preview and recommended.
struct ShotRefs {
    std::string activeCameraId;
    std::string activeShotType;
    std::string activeSpeakerChId;
    std::string activeScene;
    std::string previewCameraId;
    std::string previewScene;
    std::string nextRecommendedCameraId;
};

ShotRefs makeShotRefs(const DirectorState& state);

// Ids of the perspective on air and of the one cued; empty for none. The perspective on air is
// never also cued.
struct OnAirCued {
    std::string onAirId;
    std::string cuedId;
};

OnAirCued resolveOnAirAndCued(const PerspectiveList& list, const ShotRefs& refs, const std::string& wideRef);

}  // namespace lumastra
