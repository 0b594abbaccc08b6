// The login screen's wait after too many wrong passwords.

// Seconds from a "Retry-After" value (seconds only; the service never sends a date).
export function retryAfterSeconds(header: string | null, fallback = 2): number {
  if (header === null) return fallback;
  const n = Number(header.trim());
  return Number.isFinite(n) && n >= 0 ? Math.ceil(n) : fallback;
}

// Whole seconds left until `until`, never below 0.
export function secondsLeft(until: number, now: number): number {
  return Math.max(0, Math.ceil((until - now) / 1000));
}

// A success line fades after this long; an error stays until its cause is over or the next action.
export const NOTICE_FADE_MS = 4000;

export function noticeFaded(kind: "ok" | "error" | "info", at: number, now: number): boolean {
  return kind !== "error" && now - at >= NOTICE_FADE_MS;
}

// When the running recording began, as this page knows it: `sure` is false when the recording was
// already running when the page first saw the director (it began earlier than `at`).
export interface RecordingStart {
  at: number;
  sure: boolean;
}

export function nextRecordingStart(prev: RecordingStart | null | undefined, recording: boolean, now: number): RecordingStart | null {
  if (!recording) return null;
  if (prev) return prev;
  // `undefined`: the first reading this page has; `null`: it saw the recording off before.
  return { at: now, sure: prev === null };
}
