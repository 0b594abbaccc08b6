// The director's telemetry event as the service sends it, and the view the director screen draws.

export interface TelemetryChannel {
  id: string;
  name: string;
  onAir: boolean;
  cued: boolean;
  speaking: boolean;
  levelDb: number;
  hasAudio?: boolean;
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

export interface Tile {
  id: string;
  name: string;
  tally: Tally;
  // The word that says the tally without colour.
  tallyText: string;
  speaking: boolean;
  // Meter fill from 0 to 1.
  level: number;
  levelDb: number;
  stale: boolean;
  // The body of the tile's take: the perspective with its own input and scene, as every other
  // control of the director cuts it (a camera reference alone names no scene to cut to).
  take: { cameraId: string; input?: number; scene?: string };
}

// Telemetry older than this is not shown as live.
export const STALE_AFTER_MS = 3000;

// The meter's range: -60 dB shows empty, 0 dB full.
const METER_FLOOR_DB = -60;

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
export function tilesFrom(t: Telemetry | null, receivedAt: number | null, now: number, order: string[] = []): Tile[] {
  if (!t) return [];
  const stale = isStale(receivedAt, now);
  const place = new Map(order.map((id, i) => [id, i]));
  const channels = order.length
    ? [...t.channels].sort((a, b) => (place.get(a.id) ?? order.length) - (place.get(b.id) ?? order.length))
    : t.channels;
  return channels.map((c) => {
    const tally: Tally = stale ? "idle" : c.onAir ? "program" : c.cued ? "preview" : "idle";
    return {
      id: c.id,
      name: c.name || c.id,
      tally,
      tallyText: tally === "program" ? "ON AIR" : tally === "preview" ? "CUED" : "",
      speaking: !stale && c.speaking,
      level: stale ? 0 : meterLevel(c.levelDb),
      levelDb: c.levelDb,
      stale,
      take: {
        cameraId: c.id,
        ...(typeof c.targetInput === "number" ? { input: c.targetInput } : {}),
        ...(c.targetScene ? { scene: c.targetScene } : {}),
      },
    };
  });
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
