// Global-shortcut accelerators: the text a key press records (by the key's physical code, so the
// keyboard layout does not change what is stored) and the key caps a stored text is shown with.

/** The modifier held, as the accelerator's first parts name them. */
export interface ShortcutKeyPress {
  code: string;
  key?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const NAMED_CODES: Record<string, string> = {
  Space: "Space",
  Enter: "Enter",
  Escape: "Escape",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Minus: "-",
  Equal: "=",
  Comma: ",",
  Period: ".",
  Slash: "/",
};

const MODIFIER_CODES = new Set([
  "MetaLeft",
  "MetaRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "OSLeft",
  "OSRight",
  "CapsLock",
  "Fn",
]);

/** The accelerator's key for a physical key code; null for a key outside the table. */
export function acceleratorKeyForCode(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  const fn = /^F([1-9][0-9]?)$/.exec(code);
  if (fn) return `F${fn[1]}`;
  return NAMED_CODES[code] ?? null;
}

export function isModifierCode(code: string): boolean {
  return MODIFIER_CODES.has(code);
}

/**
 * What a key press does while a row records: "cancel" (Escape), "ignore" (a modifier alone, a key
 * outside the table, or no modifier: a global shortcut needs one), or the accelerator to save.
 */
export type RecordedKey = { kind: "cancel" } | { kind: "ignore" } | { kind: "save"; accelerator: string };

export function recordShortcutKey(press: ShortcutKeyPress): RecordedKey {
  if (press.code === "Escape" || (press.code === "" && press.key === "Escape")) return { kind: "cancel" };
  if (isModifierCode(press.code)) return { kind: "ignore" };
  const key = acceleratorKeyForCode(press.code);
  if (key === null) return { kind: "ignore" };
  if (!press.metaKey && !press.ctrlKey && !press.altKey && !press.shiftKey) return { kind: "ignore" };
  const parts: string[] = [];
  if (press.metaKey || press.ctrlKey) parts.push("CmdOrCtrl");
  if (press.altKey) parts.push("Alt");
  if (press.shiftKey) parts.push("Shift");
  parts.push(key);
  return { kind: "save", accelerator: parts.join("+") };
}

// The caps as this platform's keyboards label the keys: Control, Alt and the Super key by their names
// (the command-key glyphs of another platform mean nothing on a PC keyboard; the native side reads
// "CmdOrCtrl" as Control and "Cmd" as Super here); Shift, Escape, Backspace and Delete keep their
// glyphs or short names.
const CAPS: Record<string, string> = {
  CmdOrCtrl: "Ctrl",
  Cmd: "Super",
  Super: "Super",
  Ctrl: "Ctrl",
  Control: "Ctrl",
  Alt: "Alt",
  Option: "Alt",
  Shift: "⇧",
  Escape: "Esc",
  Backspace: "⌫",
  Delete: "⌦",
};

/** The key caps of an accelerator; "Shift+/" is the single cap "?". */
export function acceleratorKeyCaps(accelerator: string): string[] {
  if (accelerator === "Shift+/") return ["?"];
  return accelerator.split("+").map((part) => CAPS[part] ?? part);
}
