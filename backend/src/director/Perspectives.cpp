/*
 * Matches ids, camera references and scenes against the perspective list, and from these matches
 * works out which perspective is on air and which is cued. The lookups scan from the front, so
 * among duplicates the lowest index wins, and findPerspective() chains them from the most to the
 * least specific key. resolveOnAirAndCued() runs them over the fields that makeShotRefs() copies
 * from the state and turns the indexes into ids. An index is valid only for the list it was found
 * in.
 */
#include "director/Perspectives.h"

namespace lumastra {

namespace {

template <class Match>
std::optional<std::size_t> firstWhere(const PerspectiveList& list, Match match) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (match(list[i])) return i;
    return std::nullopt;
}

}  // namespace

std::string wideReference(const DirectorSettings& settings) {
    return settings.wideReference();
}

std::optional<std::size_t> findPerspectiveById(const PerspectiveList& list, const std::string& id) {
    if (id.empty()) return std::nullopt;
    return firstWhere(list, [&](const Perspective& p) { return p.id == id; });
}

std::optional<std::size_t> findPerspectiveByRef(const PerspectiveList& list, const std::string& reference) {
    if (reference.empty()) return std::nullopt;
    if (auto byId = findPerspectiveById(list, reference)) return byId;
    if (auto byName = firstWhere(list, [&](const Perspective& p) { return p.name == reference; }))
        return byName;
    return firstWhere(list, [&](const Perspective& p) {
        return !p.targetCameraId.empty() && p.targetCameraId == reference;
    });
}

std::optional<std::size_t> findPerspectiveByScene(const PerspectiveList& list, const std::string& scene) {
    if (scene.empty()) return std::nullopt;
    return firstWhere(list, [&](const Perspective& p) { return p.targetScene == scene; });
}

std::optional<std::size_t> findPerspective(const PerspectiveList& list, const std::string& id,
                                           const std::string& reference, const std::string& scene) {
    if (auto byId = findPerspectiveById(list, id)) return byId;
    if (auto byRef = findPerspectiveByRef(list, reference)) return byRef;
    return findPerspectiveByScene(list, scene);
}

ShotRefs makeShotRefs(const DirectorState& state) {
    return ShotRefs{
        state.activeCameraId,  state.activeShotType, state.activeSpeakerChId,      state.activeScene,
        state.previewCameraId, state.previewScene,   state.nextRecommendedCameraId};
}

OnAirCued resolveOnAirAndCued(const PerspectiveList& list, const ShotRefs& refs, const std::string& wideRef) {
    auto onAir = findPerspectiveById(list, refs.activeSpeakerChId);
    // decideShot() gives a wide shot no speaker id, so the wide reference is tried next, as an id
    // only.
    if (!onAir && refs.activeShotType == ShotType::Wide) onAir = findPerspectiveById(list, wideRef);
    if (!onAir) onAir = findPerspectiveByRef(list, refs.activeCameraId);
    if (!onAir) onAir = findPerspectiveByScene(list, refs.activeScene);

    auto cued = findPerspectiveByRef(list, refs.previewCameraId);
    if (!cued) cued = findPerspectiveByScene(list, refs.previewScene);
    // The recommendation counts only while no preview camera is set. A preview camera that matches
    // nothing does not fall back to it.
    if (!cued && refs.previewCameraId.empty())
        cued = findPerspectiveByRef(list, refs.nextRecommendedCameraId);
    // If "a" is on air and also recommended, nothing is cued. Two empty results compare equal too,
    // and the reset then changes nothing.
    if (cued == onAir) cued.reset();

    OnAirCued result;
    if (onAir) result.onAirId = list[*onAir].id;
    if (cued) result.cuedId = list[*cued].id;
    return result;
}

}  // namespace lumastra
