/*
 * Checks how a perspective is found by id, by scene or by a reference that may be an id, a name or
 * a camera, and how a shot's fields are turned into the ids on air and cued. The tests share one
 * constant list, kList, and the lookups answer with an index into it, so adding or moving an entry
 * shifts the expected numbers. Lookups by one key come first, then their combination in
 * findPerspective, and last resolveOnAirAndCued, which answers with ids instead of indexes.
 */
#include "director/Perspectives.h"

#include <gtest/gtest.h>

namespace lumastra {
namespace {

Perspective make(std::string id, std::string name, std::string camera, std::string scene) {
    Perspective p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.targetCameraId = std::move(camera);
    p.targetScene = std::move(scene);
    return p;
}

// Ids, names, cameras and scenes that overlap on purpose, to show which key wins.
const PerspectiveList kList = {
    make("wide", "Studio Wide", "cam-wide", "Studio Wide"),
    make("a", "Host", "cam-b", "Scene A"),   // its camera is b's name
    make("b", "cam-b", "", "Scene B"),       // its name is a's camera
    make("c", "Guest", "cam-c", "Scene A"),  // shares a's scene
    make("a", "Duplicate A", "cam-x", "Scene X"),
};

TEST(PerspectiveLookups, FindFirstMatchByTheirKey) {
    struct Case {
        const char* what;
        // A plain function pointer lets one table drive three lookups, which must therefore keep
        // the same signature.
        std::optional<std::size_t> (*find)(const PerspectiveList&, const std::string&);
        std::string key;
        std::optional<std::size_t> expected;
    };
    // "cam-b" is the camera of index 1 and the name of index 2; the answer 2 shows that names are
    // tried over the whole list before cameras. Id "a" stands at 1 and 4 and gives 1, yet "cam-x"
    // still reaches 4, because the answer is an index and not an id.
    const Case cases[] = {
        {"id", findPerspectiveById, "a", 1},
        {"id absent", findPerspectiveById, "Host", std::nullopt},
        {"empty id", findPerspectiveById, "", std::nullopt},
        {"ref by id", findPerspectiveByRef, "c", 3},
        {"ref by name before an earlier camera", findPerspectiveByRef, "cam-b", 2},
        {"ref by camera", findPerspectiveByRef, "cam-c", 3},
        {"ref by camera of a later duplicate", findPerspectiveByRef, "cam-x", 4},
        {"empty ref never matches an empty camera", findPerspectiveByRef, "", std::nullopt},
        {"ref is case-sensitive", findPerspectiveByRef, "host", std::nullopt},
        {"scene, first of two", findPerspectiveByScene, "Scene A", 1},
        {"empty scene", findPerspectiveByScene, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.find(kList, c.key), c.expected) << c.what;
}

TEST(PerspectiveLookups, FindPerspectiveTriesIdThenRefThenScene) {
    // Each key alone would land elsewhere: "c" is 3, "Host" is 1 and "Scene B" is 2, so the number
    // tells which key decided.
    EXPECT_EQ(findPerspective(kList, "c", "Host", "Scene B"), 3u);
    EXPECT_EQ(findPerspective(kList, "zz", "Host", "Scene B"), 1u);
    EXPECT_EQ(findPerspective(kList, "", "nobody", "Scene B"), 2u);
    EXPECT_EQ(findPerspective(kList, "", "", ""), std::nullopt);
}

TEST(PerspectiveLookups, WideReferenceFallsBackToCamera) {
    // Default settings already name both a wide perspective and a wide camera.
    DirectorSettings s;
    EXPECT_EQ(wideReference(s), "wide");
    s.widePerspectiveId.clear();
    EXPECT_EQ(wideReference(s), "cam-wide");
}

// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(PerspectiveLookups, ShotRefsCopyTheStateFields) {
    DirectorState st;
    // A different digit per field, so two swapped fields or a missing one would change the joined
    // text.
    st.activeCameraId = "1";
    st.activeShotType = "2";
    st.activeSpeakerChId = "3";
    st.activeScene = "4";
    st.previewCameraId = "5";
    st.previewScene = "6";
    st.nextRecommendedCameraId = "7";
    const ShotRefs r = makeShotRefs(st);
    EXPECT_EQ(r.activeCameraId + r.activeShotType + r.activeSpeakerChId + r.activeScene + r.previewCameraId +
                  r.previewScene + r.nextRecommendedCameraId,
              "1234567");
}
#pragma GCC diagnostic pop

TEST(ResolveOnAirAndCued, Table) {
    struct Case {
        const char* what;
        // Filled by position, so the member order of ShotRefs is part of each row; two swapped
        // strings would still compile.
        ShotRefs refs;
        std::string onAir;
        std::string cued;
    };
    // Fields: camera, type, speaker, scene, preview camera, preview scene, recommended.
    const Case cases[] = {
        {"speaker id wins over camera and scene", {"cam-c", "speaker", "b", "Scene A", "", "", ""}, "b", ""},
        {"wide type names the wide perspective", {"nothing", "wide", "", "", "", "", ""}, "wide", ""},
        {"discussion is not looked up as wide",
         {"nothing", "discussion", "", "Scene B", "", "", ""},
         "b",
         ""},
        {"camera reference by name", {"Guest", "manual", "", "", "", "", ""}, "c", ""},
        {"scene as last resort", {"", "manual", "", "Scene B", "", "", ""}, "b", ""},
        {"nothing matches", {"x", "manual", "", "Nowhere", "", "", ""}, "", ""},
        {"cued by preview camera", {"", "wide", "", "", "Guest", "Scene B", "a"}, "wide", "c"},
        {"cued by preview scene", {"", "wide", "", "", "", "Scene B", "a"}, "wide", "b"},
        {"recommended when preview empty and its scene unknown",
         {"", "wide", "", "", "", "Gone", "c"},
         "wide",
         "c"},
        {"no recommended fallback with a preview camera that matches nothing",
         {"", "wide", "", "", "ghost", "", "c"},
         "wide",
         ""},
        {"cued equal to on air is not cued", {"", "speaker", "a", "", "", "", "a"}, "a", ""},
        {"both none", {"", "", "", "", "", "", ""}, "", ""},
    };
    for (const auto& c : cases) {
        const OnAirCued r = resolveOnAirAndCued(kList, c.refs, "wide");
        EXPECT_EQ(r.onAirId, c.onAir) << c.what;
        EXPECT_EQ(r.cuedId, c.cued) << c.what;
    }
}

}  // namespace
}  // namespace lumastra
