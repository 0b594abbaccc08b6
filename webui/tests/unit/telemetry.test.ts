import { describe, expect, it } from "vitest";
import {
  chipsFrom,
  formatDuration,
  meterLevel,
  orderIsOutdated,
  perspectiveOrder,
  tilesFrom,
  type Telemetry,
  type TelemetryDirector,
} from "../../src/model/telemetry";
import { keyAction } from "../../src/model/keyboard";
import { retryAfterSeconds, secondsLeft } from "../../src/model/countdown";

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
  it.each([
    [key("1", "Digit1"), false, { kind: "preview", index: 0 }],
    [key("!", "Digit1", { shiftKey: true }), false, { kind: "take", index: 0 }],
    [key("9", "Numpad9"), false, { kind: "preview", index: 8 }],
    [key("0", "Digit0"), false, null],
    [key(" ", "Space"), false, { kind: "go" }],
    [key("Enter", "Enter"), false, { kind: "go" }],
    [key(" ", "Space"), true, null], // a focused button keeps its own Space
    [key("1", "Digit1"), true, { kind: "preview", index: 0 }],
    [key("a", "KeyA"), false, { kind: "mode", mode: "auto" }],
    [key("M", "KeyM", { shiftKey: true }), false, { kind: "mode", mode: "manual" }],
    [key("1", "Digit1", { ctrlKey: true }), false, null],
  ])("%o on a control: %s", (e, onControl, action) => expect(keyAction(e, onControl)).toEqual(action));
});
