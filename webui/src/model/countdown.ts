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
