// The shape of a local thing as another window hands it over: every field the views read, of the type
// they read it as. A record that is not of this shape would break the views that render it.
import type { LocalThing } from "./local-things";

type Check = (value: unknown) => boolean;

const isString: Check = (value) => typeof value === "string";
const isStringOrNull: Check = (value) => value === null || typeof value === "string";
const isFiniteNumber: Check = (value) => typeof value === "number" && Number.isFinite(value);
const isArrayOf =
  (item: Check): Check =>
  (value) =>
    Array.isArray(value) && value.every(item);
const isRecordOf =
  (fields: Record<string, Check>, optional: Record<string, Check> = {}): Check =>
  (value) =>
    isPlainObject(value) &&
    Object.entries(fields).every(([key, check]) => check(value[key])) &&
    Object.entries(optional).every(([key, check]) => value[key] === undefined || check(value[key]));

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isAttachment = isRecordOf({
  attachmentId: isString,
  storageKey: isStringOrNull,
  fileName: isString,
  contentType: isString,
  size: isFiniteNumber,
});

const isReminderRule = isRecordOf(
  { kind: (value) => value === "at" || value === "before" },
  { at: isString, minutesBefore: isFiniteNumber },
);

const THING_FIELDS: Record<keyof LocalThing, Check> = {
  id: (value) => typeof value === "string" && value !== "",
  ownerId: isString,
  kind: (value) => value === "task" || value === "note" || value === "event",
  role: isStringOrNull,
  source: isStringOrNull,
  title: isString,
  note: isString,
  attachments: isArrayOf(isAttachment),
  listId: isStringOrNull,
  tags: isArrayOf(isString),
  doAt: isStringOrNull,
  reminderRules: isArrayOf(isReminderRule),
  completedAt: isStringOrNull,
  position: isFiniteNumber,
  createdAt: isString,
  updatedAt: isString,
  revision: (value) => Number.isSafeInteger(value) && (value as number) >= 0,
};

/** Null for a well-formed local thing; otherwise what is wrong with it, in a few words. */
export function localThingShapeFault(value: unknown): string | null {
  if (!isPlainObject(value)) return "not an object";
  for (const [field, check] of Object.entries(THING_FIELDS)) {
    if (!check(value[field])) return `field "${field}" is missing or of the wrong type`;
  }
  return null;
}
