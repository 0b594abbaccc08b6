// A screen with unsaved work says so here; whoever moves away from it asks first.

let reason: string | null = null;

export function setLeaveGuard(text: string | null): void {
  reason = text;
}

export function leaveGuarded(): boolean {
  return reason !== null;
}

// True when leaving is fine: nothing unsaved, or the operator agreed to drop it.
export function mayLeave(ask: (text: string) => boolean = (text) => window.confirm(text)): boolean {
  if (reason === null) return true;
  if (!ask(reason)) return false;
  reason = null;
  return true;
}
