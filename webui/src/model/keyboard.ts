// The director screen's keys: 1-9 preview, Shift+1-9 take, Space or Enter = Go, A/M mode.

export type KeyAction =
  | { kind: "preview"; index: number }
  | { kind: "take"; index: number }
  | { kind: "go" }
  | { kind: "mode"; mode: "auto" | "manual" };

export interface KeyLike {
  key: string;
  code: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// `onControl`: the key was pressed on a button or a form field, which keep Space and Enter.
export function keyAction(e: KeyLike, onControl: boolean): KeyAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  // Shift+1 gives "!" on most layouts: the digit comes from the key's place.
  const digit = /^Digit([1-9])$/.exec(e.code) ?? /^Numpad([1-9])$/.exec(e.code);
  if (digit) {
    const index = Number(digit[1]) - 1;
    return e.shiftKey ? { kind: "take", index } : { kind: "preview", index };
  }
  if (onControl) return null;
  if (e.key === " " || e.key === "Enter") return { kind: "go" };
  if (e.key === "a" || e.key === "A") return { kind: "mode", mode: "auto" };
  if (e.key === "m" || e.key === "M") return { kind: "mode", mode: "manual" };
  return null;
}
