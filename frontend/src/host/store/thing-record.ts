// A local thing and its shape: every field the views read, of the type they read it as. A record
// that is not of this shape (from another window, from the service, or stored by an earlier build)
// would break the views that render it, so none reaches them.

export type ThingKind = "task" | "note" | "event";

export interface ReminderRule {
  /** "at": at a fixed time; "before": some minutes before the do time. */
  kind: "at" | "before";
  at?: string;
  minutesBefore?: number;
}

/** An attachment held in a thing's note. */
export interface AttachmentBlock {
  attachmentId: string;
  storageKey: string | null;
  fileName: string;
  contentType: string;
  size: number;
}

export interface LocalThing {
  id: string;
  ownerId: string;
  kind: ThingKind;
  /** What the thing is for within its kind ("habit", "milestone", ...); null for a plain one. */
  role: string | null;
  /** Where it came from: null for the planner itself, "calendar:<id>" for an external calendar. */
  source: string | null;
  title: string;
  note: string;
  attachments: AttachmentBlock[];
  listId: string | null;
  tags: string[];
  /** The do time: an ISO date ("2026-05-01", all day) or date-time. */
  doAt: string | null;
  reminderRules: ReminderRule[];
  completedAt: string | null;
  position: number;
  createdAt: string;
  updatedAt: string;
  /** Raised by every local change; the service has confirmed `confirmedRevision` of the sync base. */
  revision: number;
}

type Check = (value: unknown) => boolean;

const isString: Check = (value) => typeof value === "string";
const isStringOrNull: Check = (value) => value === null || typeof value === "string";
const isFiniteNumber: Check = (value) => typeof value === "number" && Number.isFinite(value);
const isArrayOf =
  (item: Check): Check =>
  (value) =>
    Array.isArray(value) && value.every(item);
const isRecordOf = (fields: Record<string, Check>, optional: Record<string, Check> = {}): Check => {
  // Every row read from the database is checked: the field lists are made once.
  const required = Object.entries(fields);
  const maybe = Object.entries(optional);
  return (value) =>
    isPlainObject(value) &&
    required.every(([key, check]) => check(value[key])) &&
    maybe.every(([key, check]) => value[key] === undefined || check(value[key]));
};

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

const THING_FIELD_CHECKS = Object.entries(THING_FIELDS);

/** Null for a well-formed local thing; otherwise what is wrong with it, in a few words. */
export function localThingShapeFault(value: unknown): string | null {
  if (!isPlainObject(value)) return "not an object";
  for (const [field, check] of THING_FIELD_CHECKS) {
    if (!check(value[field])) return `field "${field}" is missing or of the wrong type`;
  }
  return null;
}

/** How a console line names a record that may not be a local thing: its id, or that it has none. */
export function thingIdForLog(value: unknown): string {
  const id = isPlainObject(value) ? value.id : undefined;
  return typeof id === "string" || typeof id === "number" ? JSON.stringify(id) : "without an id";
}
