// The director's telemetry event as the service sends it, and the view the director screen draws.

export interface TelemetryChannel {
  id: string;
  name: string;
  onAir: boolean;
  cued: boolean;
  speaking: boolean;
  levelDb: number;
  hasAudio?: boolean;
  gateOpen?: boolean;
  bleedSuppressed?: boolean;
  faderOpen?: boolean;
  faderOn?: boolean;
  targetCameraId?: string;
  targetInput?: number;
  targetScene?: string;
}

export interface TelemetryDirector {
  mode: string;
  pacing: string;
  activeCameraId: string;
  activeShotType: string;
  previewCameraId: string;
  shotElapsedMs: number;
  minHoldRemainingMs: number;
  recording: boolean;
  switcherStatus: string;
  dhdEnabled: boolean;
  dhdConnected: boolean;
  brightsignEnabled: boolean;
  brightsignConnected: boolean;
  scenes: string[];
}

export interface Telemetry {
  type: "telemetry";
  channels: TelemetryChannel[];
  director: TelemetryDirector;
  ui: Record<string, boolean>;
}

export type Tally = "program" | "preview" | "idle";

// What the tile says about its voice: a channel loud enough to speak but held back as cross-talk
// from another microphone is not the same as a quiet one.
export type Speech = "speaking" | "cross-talk" | "quiet" | "no audio";

export interface Tile {
  id: string;
  name: string;
  tally: Tally;
  // The word that says the tally without colour.
  tallyText: string;
  speaking: boolean;
  speech: Speech;
  // Meter fill from 0 to 1.
  level: number;
  levelDb: number;
  stale: boolean;
  // The tally is the last one known while the video mixer is away: not live.
  held: boolean;
  // The body of the tile's take: the perspective with its own input and scene, as every other
  // control of the director cuts it (a camera reference alone names no scene to cut to).
  take: { cameraId: string; input?: number; scene?: string };
}

// Telemetry older than this is not shown as live.
export const STALE_AFTER_MS = 3000;

// The meter's range: -60 dB shows empty, 0 dB full. The colour zones sit at fixed levels of that
// scale, whatever the fill: amber from -18 dB, red from -6 dB.
export const METER_FLOOR_DB = -60;
export const METER_AMBER_DB = -18;
export const METER_RED_DB = -6;
// A peak stays marked this long before it falls to the level of the moment.
export const PEAK_HOLD_MS = 1500;

export function meterLevel(levelDb: number): number {
  if (!Number.isFinite(levelDb) || levelDb <= METER_FLOOR_DB) return 0;
  if (levelDb >= 0) return 1;
  return (levelDb - METER_FLOOR_DB) / -METER_FLOOR_DB;
}

export function isStale(receivedAt: number | null, now: number): boolean {
  return receivedAt === null || now - receivedAt >= STALE_AFTER_MS;
}

// The perspective ids in the order of the settings' list, from a settings document.
export function perspectiveOrder(settings: unknown): string[] {
  const channels = (settings as { channels?: unknown } | null)?.channels;
  if (!Array.isArray(channels)) return [];
  return channels.map((c) => (c && typeof c === "object" ? (c as { id?: unknown }).id : undefined)).filter((id): id is string => typeof id === "string");
}

// Whether the telemetry has a perspective that the known order does not name.
export function orderIsOutdated(t: Telemetry | null, order: string[]): boolean {
  if (!t) return false;
  const known = new Set(order);
  return t.channels.some((c) => !known.has(c.id));
}

// One tile per perspective, in the order of the settings' list (the operator's numbering, which the
// OSC surface shares); the telemetry lists them by id. Perspectives the order does not know yet
// follow in the telemetry's order. A stale event shows no tally and no speaking light: what the
// studio shows now is unknown.
// Whether a configured video mixer is not connected: what it had on air is no longer known.
export function mixerOffline(d: TelemetryDirector | null): boolean {
  return d !== null && d.switcherStatus !== "Connected" && d.switcherStatus !== "No Switcher Configured";
}

// Cross-talk is a voice held back, so only a channel at or above the gate's opening level counts;
// the director marks every quieter channel beside a louder one as suppressed, silence included.
function crossTalk(c: TelemetryChannel, gateOpenDb: number | null): boolean {
  return c.bleedSuppressed === true && gateOpenDb !== null && c.levelDb >= gateOpenDb;
}

// While the mixer is offline the last known shot and cue stay in place, marked as not live.
export function tilesFrom(
  t: Telemetry | null,
  receivedAt: number | null,
  now: number,
  order: string[] = [],
  gateOpenDb: number | null = null,
): Tile[] {
  if (!t) return [];
  const stale = isStale(receivedAt, now);
  const offline = !stale && mixerOffline(t.director);
  const place = new Map(order.map((id, i) => [id, i]));
  const channels = order.length
    ? [...t.channels].sort((a, b) => (place.get(a.id) ?? order.length) - (place.get(b.id) ?? order.length))
    : t.channels;
  return channels.map((c) => {
    const tally: Tally = stale ? "idle" : c.onAir ? "program" : c.cued ? "preview" : "idle";
    const speech: Speech =
      c.hasAudio === false ? "no audio" : c.speaking ? "speaking" : crossTalk(c, gateOpenDb) ? "cross-talk" : "quiet";
    // Neither the shot on air nor the cue is live while the mixer is away: both stay in place,
    // dimmed, each with its own shape (Go still takes the cue once the mixer is back).
    const held = offline && tally !== "idle";
    return {
      id: c.id,
      name: c.name || c.id,
      tally,
      tallyText: held ? "MIXER OFFLINE" : tally === "program" ? "ON AIR" : tally === "preview" ? "CUED" : "",
      speaking: !stale && c.speaking,
      speech: stale ? (speech === "no audio" ? speech : "quiet") : speech,
      level: stale ? 0 : meterLevel(c.levelDb),
      levelDb: c.levelDb,
      stale,
      held,
      take: {
        cameraId: c.id,
        ...(typeof c.targetInput === "number" ? { input: c.targetInput } : {}),
        ...(c.targetScene ? { scene: c.targetScene } : {}),
      },
    };
  });
}

// Whether two tiles show the same: every field of the tile counts (a tile redraws when any of
// them changed), the level in whole dB as the meter shows it, the take by its content.
export function sameTile(a: Tile, b: Tile): boolean {
  for (const k of Object.keys(a) as (keyof Tile)[]) {
    const x = a[k];
    const y = b[k];
    if (k === "levelDb") {
      if (Math.round(x as number) !== Math.round(y as number)) return false;
    } else if (k === "take") {
      const s = x as Tile["take"];
      const t = y as Tile["take"];
      if (s.cameraId !== t.cameraId || s.input !== t.input || s.scene !== t.scene) return false;
    } else if (x !== y) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

export function parseEvent(text: string): { type: string; [k: string]: unknown } | null {
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && typeof value.type === "string" ? value : null;
  } catch {
    return null;
  }
}

// "m:ss" for a shot's time on air; hours when a shot runs that long.
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export interface Chip {
  label: string;
  state: "ok" | "down" | "off";
  detail: string;
}

// The device status chips: mixer, console, player, each with the reason when it is down.
export function chipsFrom(d: TelemetryDirector | null, stale: boolean): Chip[] {
  if (!d || stale) {
    return [
      { label: "Mixer", state: "off", detail: "no data" },
      { label: "Console", state: "off", detail: "no data" },
      { label: "Player", state: "off", detail: "no data" },
    ];
  }
  const mixerUp = d.switcherStatus === "Connected";
  const mixer: Chip = {
    label: "Mixer",
    state: d.switcherStatus === "No Switcher Configured" ? "off" : mixerUp ? "ok" : "down",
    detail: mixerUp ? "connected" : d.switcherStatus.toLowerCase(),
  };
  const consoleChip: Chip = !d.dhdEnabled
    ? { label: "Console", state: "off", detail: "not enabled" }
    : { label: "Console", state: d.dhdConnected ? "ok" : "down", detail: d.dhdConnected ? "connected" : "not connected" };
  const player: Chip = !d.brightsignEnabled
    ? { label: "Player", state: "off", detail: "not enabled" }
    : {
        label: "Player",
        state: d.brightsignConnected ? "ok" : "down",
        detail: d.brightsignConnected ? "reachable" : "not reachable",
      };
  return [mixer, consoleChip, player];
}

// The peak mark of a meter: it jumps up with the level, stays for `holdMs`, then falls to the level
// of the moment. `now` is the time of the reading (a clock the caller owns).
export interface Peak {
  db: number;
  at: number;
}

export function holdPeak(prev: Peak | undefined, levelDb: number, now: number, holdMs = PEAK_HOLD_MS): Peak {
  const db = Number.isFinite(levelDb) ? levelDb : -Infinity;
  if (!prev || db >= prev.db || now - prev.at >= holdMs) return { db, at: now };
  return prev;
}

// A level's zone on the meter's fixed scale.
export function meterZone(levelDb: number): "green" | "amber" | "red" {
  return levelDb >= METER_RED_DB ? "red" : levelDb >= METER_AMBER_DB ? "amber" : "green";
}

// The tile grid that shows `count` tiles largest in a `width` x `height` area: the column count
// whose tiles are biggest (by the smaller of width and height, tiles a little wider than high).
// When even the best tiles would fall below the least readable size, the grid is laid out by
// width alone and scrolls (`fits` false).
export function tileGrid(count: number, width: number, height: number, minWidth = 150, minHeight = 120, gap = 12) {
  const n = Math.max(1, count);
  let best = { cols: 1, rows: n, size: -1 };
  for (let cols = 1; cols <= n; cols++) {
    const rows = Math.ceil(n / cols);
    // No column count leaves a whole empty row.
    if (cols > 1 && Math.ceil(n / (cols - 1)) === rows) continue;
    const w = (width - gap * (cols - 1)) / cols;
    const h = (height - gap * (rows - 1)) / rows;
    if (w < minWidth) break;
    const size = Math.min(w / 1.3, h);
    if (size > best.size) best = { cols, rows, size };
  }
  const h = (height - gap * (best.rows - 1)) / best.rows;
  if (best.size < 0 || h < minHeight) {
    const cols = Math.max(1, Math.min(n, Math.floor((width + gap) / (minWidth + gap))));
    return { cols, rows: Math.ceil(n / cols), fits: false };
  }
  return { cols: best.cols, rows: best.rows, fits: true };
}

// What a screen reader hears when the tally changes: one sentence, only when it differs.
export function tallyAnnouncement(tiles: Tile[], stale: boolean): string {
  if (stale) return tiles.length ? "No live data from the director." : "";
  const onAir = tiles.filter((t) => t.tally === "program").map((t) => t.name);
  const cued = tiles.filter((t) => t.tally === "preview").map((t) => t.name);
  if (tiles.some((t) => t.held))
    return ["Video mixer offline.", onAir.length ? `${onAir.join(", ")} was on air.` : "", cued.length ? `${cued.join(", ")} cued.` : ""]
      .filter(Boolean)
      .join(" ");
  return [onAir.length ? `${onAir.join(", ")} on air.` : "", cued.length ? `${cued.join(", ")} cued.` : ""].filter(Boolean).join(" ");
}

// The settings the director screen needs besides the telemetry: the perspectives' order, the
// least time a shot stays on air, and the level at which a speaker's gate opens.
export interface DirectorSettingsView {
  order: string[];
  minShotMs: number | null;
  gateOpenDb: number | null;
}

export function directorSettings(settings: unknown): DirectorSettingsView {
  const d = (settings as { director?: Record<string, unknown> } | null)?.director;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return { order: perspectiveOrder(settings), minShotMs: num(d?.minShotDurationMs), gateOpenDb: num(d?.gateOpenThresholdDb) };
}

// Why an error was shown, as far as the screen can see its end: the video mixer was down, nothing
// was cued, or the service could not be reached. Judged from what the screen knew when the action
// failed, never from the reply's wording. Other errors stay until the next action.
export type ErrorCause = "mixer" | "preview" | "service" | null;

// `action`: the director operation that failed ("take", "go", "preview", "record", "mode", ...);
// `unreachable`: no answer came from the service at all; `cued`: a perspective was cued.
export function errorCause(
  failure: { action: string; unreachable: boolean },
  d: TelemetryDirector | null,
  stale: boolean,
  cued: boolean,
): ErrorCause {
  if (failure.unreachable || !d || stale) return "service";
  if (failure.action === "go" && !cued) return "preview";
  // Mode and pacing are the director's own; every other operation goes through the mixer.
  if (failure.action !== "mode" && failure.action !== "pacing" && d.switcherStatus !== "Connected") return "mixer";
  return null;
}

// Whether the state an error named is over, from telemetry received after the error.
export function errorIsOver(cause: ErrorCause, at: number, t: Telemetry | null, receivedAt: number | null, stale: boolean): boolean {
  if (!cause || !t || stale || receivedAt === null || receivedAt <= at) return false;
  if (cause === "service") return true;
  if (cause === "preview") return t.channels.some((c) => c.cued);
  return t.director.switcherStatus === "Connected";
}
