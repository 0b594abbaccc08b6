// The director screen's keys, handled once for the whole document: 1-9 and 0 preview the first
// ten perspectives, the letter row Q W E R T Y U I O P the 11th to the 20th; with Shift they take.
// Space or Enter = Go, A/M mode; but Space and Enter on a control that has the focus are that
// control's (a control clicked with a pointer gives the focus up, so only the keyboard leaves it).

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

// The letters of the row under the digits, by the character they type (so the rule reads the same
// on every layout the operator has in front of them).
export const LETTER_ROW = "qwertyuiop";

export function keyAction(e: KeyLike): KeyAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  // Shift+1 gives "!" on most layouts: the digit comes from the key's place.
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(e.code);
  if (digit) {
    const n = Number(digit[1]);
    const index = n === 0 ? 9 : n - 1;
    return e.shiftKey ? { kind: "take", index } : { kind: "preview", index };
  }
  if (e.key === " " || e.key === "Enter") return { kind: "go" };
  const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
  if (letter === "a") return { kind: "mode", mode: "auto" };
  if (letter === "m") return { kind: "mode", mode: "manual" };
  const row = letter ? LETTER_ROW.indexOf(letter) : -1;
  if (row >= 0) return e.shiftKey ? { kind: "take", index: 10 + row } : { kind: "preview", index: 10 + row };
  return null;
}

// The key that reaches a tile, as its label shows it ("1" ... "0", "Q" ... "P"), or "".
export function keyLabel(index: number): string {
  if (index < 9) return String(index + 1);
  if (index === 9) return "0";
  return (LETTER_ROW[index - 10] ?? "").toUpperCase();
}

export interface KeyTarget {
  tagName: string;
  type?: string;
  isContentEditable?: boolean;
}

// Fields where keys are typing, not commands. A checkbox or radio is no text field, but Space
// toggles it; the director screen has none, and elsewhere they keep their keys.
export function typesText(t: KeyTarget | null): boolean {
  if (!t) return false;
  if (t.isContentEditable) return true;
  const tag = t.tagName.toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

// Whether a key goes to a control of its own rather than to the page: anything but the page itself
// has the focus.
export function focusedControl(t: KeyTarget | null): boolean {
  if (!t) return false;
  const tag = t.tagName.toUpperCase();
  return tag !== "BODY" && tag !== "HTML";
}
