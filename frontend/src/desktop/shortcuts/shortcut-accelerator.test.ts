// Recording a global shortcut from key presses, and the key caps of a stored accelerator.
import { describe, expect, it } from "vitest";
import {
  acceleratorKeyCaps,
  acceleratorKeyForCode,
  recordShortcutKey,
  type ShortcutKeyPress,
} from "./shortcut-accelerator";

const press = (code: string, mods: Partial<ShortcutKeyPress> = {}): ShortcutKeyPress => ({
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("recording", () => {
  it.each([
    [
      "Control+Shift+Z",
      press("KeyZ", { ctrlKey: true, shiftKey: true }),
      { kind: "save", accelerator: "CmdOrCtrl+Shift+Z" },
    ],
    ["Control+Backspace", press("Backspace", { ctrlKey: true }), { kind: "save", accelerator: "CmdOrCtrl+Backspace" }],
    [
      "Meta+Alt+Shift+1",
      press("Digit1", { metaKey: true, altKey: true, shiftKey: true }),
      { kind: "save", accelerator: "CmdOrCtrl+Alt+Shift+1" },
    ],
    ["Alt+F12", press("F12", { altKey: true }), { kind: "save", accelerator: "Alt+F12" }],
    ["Shift+Space", press("Space", { shiftKey: true }), { kind: "save", accelerator: "Shift+Space" }],
    ["Ctrl+ArrowUp", press("ArrowUp", { ctrlKey: true }), { kind: "save", accelerator: "CmdOrCtrl+Up" }],
    [
      "Ctrl+Slash (the key, whatever the layout prints)",
      press("Slash", { ctrlKey: true, key: "-" }),
      { kind: "save", accelerator: "CmdOrCtrl+/" },
    ],
    ["K alone", press("KeyK"), { kind: "ignore" }],
    ["Control alone", press("ControlLeft", { ctrlKey: true }), { kind: "ignore" }],
    ["Shift alone", press("ShiftRight", { shiftKey: true }), { kind: "ignore" }],
    ["a key outside the table", press("Semicolon", { ctrlKey: true }), { kind: "ignore" }],
    ["Escape", press("Escape", { ctrlKey: true }), { kind: "cancel" }],
  ])("%s", (_name, key, outcome) => {
    expect(recordShortcutKey(key)).toEqual(outcome);
  });

  it.each([
    ["KeyA", "A"],
    ["Digit0", "0"],
    ["F1", "F1"],
    ["F24", "F24"],
    ["Enter", "Enter"],
    ["Tab", "Tab"],
    ["Delete", "Delete"],
    ["ArrowLeft", "Left"],
    ["ArrowRight", "Right"],
    ["ArrowDown", "Down"],
    ["Minus", "-"],
    ["Equal", "="],
    ["Comma", ","],
    ["Period", "."],
    ["Numpad1", null],
    ["F0", null],
  ])("key table: %s", (code, key) => {
    expect(acceleratorKeyForCode(code)).toBe(key);
  });
});

describe("key caps", () => {
  it.each([
    ["CmdOrCtrl+Shift+Z", ["Ctrl", "⇧", "Z"]],
    ["Ctrl+Alt+K", ["Ctrl", "Alt", "K"]],
    ["Control+Option+K", ["Ctrl", "Alt", "K"]],
    ["Cmd+K", ["Super", "K"]],
    ["Super+K", ["Super", "K"]],
    ["CmdOrCtrl+Escape", ["Ctrl", "Esc"]],
    ["CmdOrCtrl+Backspace", ["Ctrl", "⌫"]],
    ["Alt+Delete", ["Alt", "⌦"]],
    ["Shift+/", ["?"]],
    ["CmdOrCtrl+Shift+/", ["Ctrl", "⇧", "/"]],
  ])("%s", (accelerator, caps) => {
    expect(acceleratorKeyCaps(accelerator)).toEqual(caps);
  });
});
