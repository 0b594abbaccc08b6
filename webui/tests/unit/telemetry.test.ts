import { describe, expect, it } from "vitest";
import {
  chipsFrom,
  formatDuration,
  meterLevel,
  orderIsOutdated,
  perspectiveOrder,
  sameTile,
  tilesFrom,
  type Tile,
  type Telemetry,
  type TelemetryDirector,
} from "../../src/model/telemetry";
import { focusedControl, keyAction, keyLabel, typesText } from "../../src/model/keyboard";
import { nextRecordingStart, noticeFaded, retryAfterSeconds, secondsLeft } from "../../src/model/countdown";
import {
  directorSettings,
  errorCause,
  errorIsOver,
  holdPeak,
  meterZone,
  tallyAnnouncement,
  tileGrid,
} from "../../src/model/telemetry";

const director: TelemetryDirector = {
  mode: "auto",
  pacing: "normal",
  activeCameraId: "a",
  activeShotType: "speaker",
  previewCameraId: "b",
  shotElapsedMs: 65000,
  minHoldRemainingMs: 0,
  recording: false,
  switcherStatus: "Connected",
  dhdEnabled: true,
  dhdConnected: false,
  brightsignEnabled: false,
  brightsignConnected: false,
  scenes: [],
};

function telemetry(): Telemetry {
  return {
    type: "telemetry",
    director,
    ui: { show_configuration: true },
    channels: [
      { id: "a", name: "Host", onAir: true, cued: false, speaking: true, levelDb: -30, targetInput: 3, targetScene: "Host Cam" },
      { id: "b", name: "", onAir: false, cued: true, speaking: false, levelDb: -125 },
      { id: "c", name: "<img src=x onerror=alert(1)>", onAir: false, cued: false, speaking: false, levelDb: 3 },
    ],
  };
}

describe("tiles from telemetry", () => {
  it("shows tally by state and by word, the level as a fill", () => {
    const tiles = tilesFrom(telemetry(), 1000, 1500);
    expect(tiles.map((t) => [t.id, t.tally, t.tallyText, t.speaking, t.level])).toEqual([
      ["a", "program", "ON AIR", true, 0.5],
      ["b", "preview", "CUED", false, 0],
      ["c", "idle", "", false, 1],
    ]);
    // A perspective without a name shows its id; names stay as they came (drawn as text).
    expect(tiles[1].name).toBe("b");
    expect(tiles[2].name).toBe("<img src=x onerror=alert(1)>");
  });

  it("keeps the last shot and cue while the mixer is away, both marked as not live", () => {
    for (const switcherStatus of ["Connecting", "Disconnected"]) {
      const t = telemetry();
      t.director = { ...director, switcherStatus };
      const tiles = tilesFrom(t, 1000, 1500);
      expect(tiles.map((x) => [x.tally, x.tallyText, x.held])).toEqual([
        ["program", "MIXER OFFLINE", true],
        ["preview", "MIXER OFFLINE", true],
        ["idle", "", false],
      ]);
      expect(tallyAnnouncement(tiles, false)).toBe("Video mixer offline. Host was on air. b cued.");
    }
    // No mixer configured is no mixer gone; stale data shows no tally at all.
    const none = telemetry();
    none.director = { ...director, switcherStatus: "No Switcher Configured" };
    expect(tilesFrom(none, 1000, 1500).map((x) => x.held)).toEqual([false, false, false]);
    expect(tilesFrom({ ...none, director: { ...director, switcherStatus: "Connecting" } }, 1000, 4000).some((x) => x.held)).toBe(false);
  });

  it("redraws a tile when anything it shows changed, and only then", () => {
    const [tile] = tilesFrom(telemetry(), 1000, 1500);
    // One change to each field of the tile: held alone included, though today its word changes with it.
    const changes: [keyof Tile, Partial<Tile>][] = [
      ["id", { id: "z" }],
      ["name", { name: "Hostess" }],
      ["tally", { tally: "preview" }],
      ["tallyText", { tallyText: "CUED" }],
      ["speaking", { speaking: !tile.speaking }],
      ["speech", { speech: "cross-talk" }],
      ["level", { level: 0.25 }],
      ["levelDb", { levelDb: tile.levelDb + 1 }],
      ["stale", { stale: !tile.stale }],
      ["held", { held: !tile.held }],
      ["take", { take: { ...tile.take, scene: "Other Cam" } }],
    ];
    expect(changes.map(([k]) => k).sort()).toEqual((Object.keys(tile) as (keyof Tile)[]).sort());
    for (const [field, change] of changes) expect(sameTile(tile, { ...tile, ...change }), field).toBe(false);
    // The same again from a new event: equal copies, a level within the same whole dB.
    const [again] = tilesFrom(telemetry(), 1100, 1600);
    expect(sameTile(tile, again)).toBe(true);
    expect(sameTile(tile, { ...tile, levelDb: tile.levelDb + 0.2, take: { ...tile.take } })).toBe(true);
  });

  it("takes a tile with its perspective's input and scene", () => {
    const tiles = tilesFrom(telemetry(), 1000, 1500);
    expect(tiles[0].take).toEqual({ cameraId: "a", input: 3, scene: "Host Cam" });
    // Nothing given: the service's own defaults apply.
    expect(tiles[1].take).toEqual({ cameraId: "b" });
  });

  it("orders the tiles as the settings list the perspectives", () => {
    // The telemetry lists by id; default ids sort "ch-10" before "ch-2".
    const order = perspectiveOrder({ channels: [{ id: "c" }, { id: "a" }, { name: "no id" }, { id: "b" }] });
    expect(order).toEqual(["c", "a", "b"]);
    expect(tilesFrom(telemetry(), 1000, 1500, order).map((t) => t.id)).toEqual(["c", "a", "b"]);
    // A perspective the order does not know yet comes last; without an order, the telemetry's.
    expect(tilesFrom(telemetry(), 1000, 1500, ["b"]).map((t) => t.id)).toEqual(["b", "a", "c"]);
    expect(tilesFrom(telemetry(), 1000, 1500).map((t) => t.id)).toEqual(["a", "b", "c"]);
    expect(perspectiveOrder(null)).toEqual([]);
    expect(perspectiveOrder({ channels: "x" })).toEqual([]);
  });

  it("asks for the order again only when the telemetry names a perspective it lacks", () => {
    expect(orderIsOutdated(telemetry(), [])).toBe(true);
    expect(orderIsOutdated(telemetry(), ["a", "b"])).toBe(true);
    expect(orderIsOutdated(telemetry(), ["c", "b", "a"])).toBe(false);
    // One removed from the telemetry but still in the order: the order still serves.
    expect(orderIsOutdated(telemetry(), ["c", "b", "a", "gone"])).toBe(false);
    expect(orderIsOutdated(null, [])).toBe(false);
  });

  it("never shows old tally as live", () => {
    // 3 s without telemetry: no tally, no speaking, no level.
    const tiles = tilesFrom(telemetry(), 1000, 4000);
    expect(tiles.every((t) => t.stale && t.tally === "idle" && !t.speaking && t.level === 0)).toBe(true);
    expect(tilesFrom(telemetry(), 1000, 3999).every((t) => !t.stale)).toBe(true);
    expect(tilesFrom(null, null, 0)).toEqual([]);
  });

  it("maps dB to the meter's range", () => {
    expect([meterLevel(-125), meterLevel(-60), meterLevel(-45), meterLevel(0), meterLevel(6), meterLevel(NaN)]).toEqual([0, 0, 0.25, 1, 1, 0]);
  });
});

describe("status chips", () => {
  it("gives each device its state and the reason when down", () => {
    expect(chipsFrom(director, false)).toEqual([
      { label: "Mixer", state: "ok", detail: "connected" },
      { label: "Console", state: "down", detail: "not connected" },
      { label: "Player", state: "off", detail: "not enabled" },
    ]);
    expect(chipsFrom({ ...director, switcherStatus: "Connecting" }, false)[0]).toEqual({ label: "Mixer", state: "down", detail: "connecting" });
    expect(chipsFrom({ ...director, switcherStatus: "No Switcher Configured" }, false)[0].state).toBe("off");
    expect(chipsFrom(director, true).every((c) => c.state === "off" && c.detail === "no data")).toBe(true);
  });
});

describe("durations and countdowns", () => {
  it.each([
    [0, "0:00"],
    [999, "0:00"],
    [65000, "1:05"],
    [3600000 + 61000, "1:01:01"],
    [-5, "0:00"],
  ])("%d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it("reads Retry-After and counts down to zero", () => {
    expect([retryAfterSeconds("17"), retryAfterSeconds(" 3 "), retryAfterSeconds(null), retryAfterSeconds("soon"), retryAfterSeconds("-1")]).toEqual([17, 3, 2, 2, 2]);
    expect([secondsLeft(10000, 0), secondsLeft(10000, 9001), secondsLeft(10000, 10000), secondsLeft(10000, 20000)]).toEqual([10, 1, 0, 0]);
  });
});

describe("keyboard", () => {
  const key = (key: string, code: string, mods: Partial<{ shiftKey: boolean; ctrlKey: boolean }> = {}) => ({
    key,
    code,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });
  // The same keys whatever has focus: the screen owns them, not a button clicked a moment ago.
  it.each([
    [key("1", "Digit1"), { kind: "preview", index: 0 }],
    [key("!", "Digit1", { shiftKey: true }), { kind: "take", index: 0 }],
    [key("9", "Numpad9"), { kind: "preview", index: 8 }],
    [key("0", "Digit0"), { kind: "preview", index: 9 }],
    [key("=", "Digit0", { shiftKey: true }), { kind: "take", index: 9 }],
    [key("q", "KeyQ"), { kind: "preview", index: 10 }],
    [key("P", "KeyP", { shiftKey: true }), { kind: "take", index: 19 }],
    // On a French layout the key that types "a" sits where "q" is on others: the character counts.
    [key("a", "KeyQ"), { kind: "mode", mode: "auto" }],
    [key(" ", "Space"), { kind: "go" }],
    [key("Enter", "Enter"), { kind: "go" }],
    [key("Enter", "NumpadEnter"), { kind: "go" }],
    [key("M", "KeyM", { shiftKey: true }), { kind: "mode", mode: "manual" }],
    [key("1", "Digit1", { ctrlKey: true }), null],
    [key("Tab", "Tab"), null],
    [key("x", "KeyX"), null],
  ])("%o: %o", (e, action) => expect(keyAction(e)).toEqual(action));

  it("labels each tile with the key that reaches it", () => {
    expect([0, 8, 9, 10, 19, 20].map(keyLabel)).toEqual(["1", "9", "0", "Q", "P", ""]);
  });

  it("leaves text fields their keys", () => {
    expect(typesText({ tagName: "INPUT", type: "text" })).toBe(true);
    expect(typesText({ tagName: "textarea" })).toBe(true);
    expect(typesText({ tagName: "DIV", isContentEditable: true })).toBe(true);
    expect(typesText({ tagName: "BUTTON" })).toBe(false);
    expect(typesText({ tagName: "A" })).toBe(false);
    expect(typesText(null)).toBe(false);
  });

  it("leaves Space and Enter to a control that has the focus, never to the page", () => {
    expect(["BUTTON", "A", "div"].map((tagName) => focusedControl({ tagName }))).toEqual([true, true, true]);
    expect(["BODY", "html"].map((tagName) => focusedControl({ tagName }))).toEqual([false, false]);
    expect(focusedControl(null)).toBe(false);
  });
});

describe("meters", () => {
  it("colours by level on a fixed scale, not by fill", () => {
    expect([-50, -18.1, -18, -6.1, -6, 0, 3].map(meterZone)).toEqual(["green", "green", "amber", "amber", "red", "red", "red"]);
  });

  it("holds a peak for its time, then falls to the level of the moment", () => {
    let p = holdPeak(undefined, -30, 0, 1500);
    p = holdPeak(p, -10, 100, 1500);
    expect(p).toEqual({ db: -10, at: 100 });
    p = holdPeak(p, -40, 1599, 1500);
    expect(p).toEqual({ db: -10, at: 100 });
    p = holdPeak(p, -40, 1600, 1500);
    expect(p).toEqual({ db: -40, at: 1600 });
    expect(holdPeak(undefined, NaN, 0).db).toBe(-Infinity);
  });

  it("tells cross-talk and missing audio apart from quiet", () => {
    const t = telemetry();
    t.channels[1] = { ...t.channels[1], bleedSuppressed: true, levelDb: -30 };
    t.channels[2] = { ...t.channels[2], hasAudio: false };
    expect(tilesFrom(t, 1000, 1500, [], -34).map((x) => x.speech)).toEqual(["speaking", "cross-talk", "no audio"]);
    // Old readings say nothing about who speaks now.
    expect(tilesFrom(t, 1000, 4000, [], -34).map((x) => x.speech)).toEqual(["quiet", "quiet", "no audio"]);
  });

  it.each([
    // level, suppressed, gate threshold -> speech
    [-125, true, -34, "quiet"], // silence beside a voice is marked suppressed by the director
    [-34.5, true, -34, "quiet"],
    [-34, true, -34, "cross-talk"],
    [-20, true, -34, "cross-talk"],
    [-20, false, -34, "quiet"],
    [-20, true, null, "quiet"], // threshold not known yet: no claim of cross-talk
  ])("a channel at %d dB, suppressed %s, gate %s: %s", (levelDb, bleedSuppressed, gate, speech) => {
    const t = telemetry();
    t.channels[2] = { ...t.channels[2], levelDb, bleedSuppressed };
    expect(tilesFrom(t, 1000, 1500, [], gate)[2].speech).toBe(speech);
  });
});

describe("tile grid", () => {
  it.each([
    // count, width, height -> columns, rows, fits
    [8, 1896, 870, 4, 2, true], // 1920x1080: two rows of four big tiles
    [8, 1000, 520, 4, 2, true], // 1024x768
    [8, 1256, 550, 4, 2, true], // 1280x800
    [16, 1000, 520, 4, 4, true],
    [3, 1896, 870, 3, 1, true],
    [1, 1000, 500, 1, 1, true],
    [8, 366, 0, 2, 4, false], // a phone: by width, scrolling
    [16, 1000, 300, 6, 3, false], // too low for sixteen readable tiles
  ])("%d tiles in %dx%d: %d x %d", (n, w, h, cols, rows, fits) => expect(tileGrid(n, w, h)).toEqual({ cols, rows, fits }));

  it("never leaves a whole row empty", () => {
    for (let n = 1; n <= 20; n++) {
      const g = tileGrid(n, 1900, 900);
      expect(g.cols * (g.rows - 1)).toBeLessThan(n);
    }
  });
});

describe("messages and announcements", () => {
  const at = 10_000;
  const live = (over: Partial<TelemetryDirector> = {}, cued = false): Telemetry => {
    const t = telemetry();
    t.director = { ...director, ...over };
    t.channels = t.channels.map((c) => ({ ...c, cued: cued && c.id === "b" }));
    return t;
  };

  it("clears an error once the state it named is over, and only then", () => {
    const down = { ...director, switcherStatus: "Disconnected" };
    // Judged by the state the action failed in, whatever the reply's words.
    const cause = errorCause({ action: "take", unreachable: false }, down, false, false);
    expect(cause).toBe("mixer");
    expect(errorIsOver(cause, at, live({ switcherStatus: "Connecting" }), at + 500, false)).toBe(false);
    expect(errorIsOver(cause, at, live(), at + 500, false)).toBe(true);
    // A reading from before the error, or stale data, proves nothing.
    expect(errorIsOver(cause, at, live(), at, false)).toBe(false);
    expect(errorIsOver(cause, at, live(), at + 500, true)).toBe(false);

    const goUncued = errorCause({ action: "go", unreachable: false }, director, false, false);
    expect(goUncued).toBe("preview");
    expect(errorIsOver(goUncued, at, live({}, true), at + 1, false)).toBe(true);
    expect(errorIsOver("preview", at, live({}, false), at + 1, false)).toBe(false);
    const unreachable = errorCause({ action: "take", unreachable: true }, director, false, true);
    expect(unreachable).toBe("service");
    expect(errorIsOver(unreachable, at, live(), at + 1, false)).toBe(true);
    // A connected mixer that refused a cut, or a refused mode while the mixer is down: no end the
    // screen can see.
    expect(errorCause({ action: "go", unreachable: false }, director, false, true)).toBe(null);
    expect(errorCause({ action: "mode", unreachable: false }, down, false, true)).toBe(null);
    expect(errorIsOver(null, at, live(), at + 1, false)).toBe(false);
  });

  it("fades success lines after a few seconds, never errors", () => {
    expect([noticeFaded("ok", 0, 3999), noticeFaded("ok", 0, 4000), noticeFaded("info", 0, 4000), noticeFaded("error", 0, 60000)]).toEqual([
      false,
      true,
      true,
      false,
    ]);
  });

  it("counts the recording from its start, marked unsure when it ran before the page", () => {
    expect(nextRecordingStart(undefined, true, 500)).toEqual({ at: 500, sure: false });
    const seen = nextRecordingStart(null, true, 800);
    expect(seen).toEqual({ at: 800, sure: true });
    expect(nextRecordingStart(seen, true, 5000)).toBe(seen);
    expect(nextRecordingStart(seen, false, 6000)).toBe(null);
    expect(nextRecordingStart(undefined, false, 0)).toBe(null);
  });

  it("announces who is on air and cued, and lost data", () => {
    expect(tallyAnnouncement(tilesFrom(telemetry(), 1000, 1500), false)).toBe("Host on air. b cued.");
    expect(tallyAnnouncement(tilesFrom(telemetry(), 1000, 5000), true)).toBe("No live data from the director.");
    expect(tallyAnnouncement([], false)).toBe("");
  });

  it("reads the hold and the speaking threshold from the settings", () => {
    expect(directorSettings({ channels: [{ id: "x" }], director: { minShotDurationMs: 2500, gateOpenThresholdDb: -34 } })).toEqual({
      order: ["x"],
      minShotMs: 2500,
      gateOpenDb: -34,
    });
    expect(directorSettings({ director: { minShotDurationMs: "3" } })).toEqual({ order: [], minShotMs: null, gateOpenDb: null });
  });
});
