// The reminder engine: which reminders of which things fall due in a window of time around now.
// Pure: the bootstrap hands it the things and the clock.

/** A reminder rule of a thing as the engine reads it. */
export interface ReminderRuleInput {
  /** "relative", "day_clock", "unknown", or another mode (which gives no reminder). */
  mode: string;
  /** The rule's trigger as written. */
  trigger: string;
  /** Seconds after the do-time start (relative and day-clock rules). */
  triggerSeconds?: number | null;
  /** Whether the planner could parse the rule. */
  parsed: boolean;
}

/** An entry of the older reminder list: an offset in minutes, or else an absolute time. */
export interface LegacyReminderInput {
  offsetMinutes?: number | null;
  at?: string | null;
}

export interface ReminderThingInput {
  id: string;
  title: string;
  kind: string;
  taskStatus?: string | null;
  /** The do time's start as epoch milliseconds, or null. */
  doStart: number | null;
  allDay: boolean;
  /** A list (even an empty one) means only the rules count. */
  reminderRules?: readonly ReminderRuleInput[] | null;
  reminders?: readonly LegacyReminderInput[] | null;
}

export interface ReminderCandidate {
  thingId: string;
  title: string;
  scheduledAt: string;
  ruleKey: string;
  key: string;
  allDay: boolean;
}

export const DEFAULT_LOOK_AHEAD_SECONDS = 2;
export const MIN_LOOK_BACK_SECONDS = 90;
export const MAX_LOOK_BACK_SECONDS = 43_200;

function normalisedTrigger(trigger: string): string {
  return trigger.replace(/\s+/g, "").toUpperCase();
}

/** The rules made unique by normalised trigger; a later parsed rule replaces an unparsed first one. */
export function uniqueRules(rules: readonly ReminderRuleInput[]): ReminderRuleInput[] {
  const byTrigger = new Map<string, number>();
  const kept: ReminderRuleInput[] = [];
  for (const rule of rules) {
    const key = normalisedTrigger(rule.trigger);
    if (key === "") continue;
    const at = byTrigger.get(key);
    if (at === undefined) {
      byTrigger.set(key, kept.length);
      kept.push(rule);
    } else if (!kept[at].parsed && rule.parsed) {
      kept[at] = rule;
    }
  }
  return kept;
}

/** An absolute instant written in a rule's trigger ("ABS:" and blanks after it allowed), or null. */
export function absoluteTriggerInstant(trigger: string): number | null {
  const text = trigger.trim().replace(/^ABS:\s*/, "");
  if (text === "") return null;
  const at = Date.parse(text);
  return Number.isFinite(at) ? at : null;
}

function ruleDue(rule: ReminderRuleInput, doStart: number): number | null {
  if (rule.mode === "relative" || rule.mode === "day_clock") {
    return typeof rule.triggerSeconds === "number" && Number.isFinite(rule.triggerSeconds)
      ? doStart + rule.triggerSeconds * 1000
      : null;
  }
  if (rule.mode === "unknown") return absoluteTriggerInstant(rule.trigger);
  return null;
}

export function collectDueReminders(
  things: readonly ReminderThingInput[],
  now: number,
  lookBackSeconds: number,
  lookAheadSeconds: number = DEFAULT_LOOK_AHEAD_SECONDS,
): ReminderCandidate[] {
  const from = now - Math.max(0, lookBackSeconds) * 1000;
  const to = now + Math.max(0, lookAheadSeconds) * 1000;
  const found: { at: number; candidate: ReminderCandidate }[] = [];
  const keys = new Set<string>();
  const add = (thing: ReminderThingInput, at: number, ruleKey: string) => {
    if (!(at >= from && at <= to)) return;
    const scheduledAt = new Date(at).toISOString();
    const key = `${thing.id}|${ruleKey}|${scheduledAt}`;
    if (keys.has(key)) return;
    keys.add(key);
    found.push({
      at,
      candidate: { thingId: thing.id, title: thing.title, scheduledAt, ruleKey, key, allDay: thing.allDay },
    });
  };
  for (const thing of things) {
    if (thing.doStart === null || !Number.isFinite(thing.doStart)) continue;
    if (thing.kind !== "event" && (thing.taskStatus === "done" || thing.taskStatus === "canceled")) continue;
    if (Array.isArray(thing.reminderRules)) {
      for (const rule of uniqueRules(thing.reminderRules)) {
        const at = ruleDue(rule, thing.doStart);
        if (at !== null) add(thing, at, `RULE:${rule.trigger}`);
      }
      continue;
    }
    for (const entry of thing.reminders ?? []) {
      if (typeof entry.offsetMinutes === "number" && Number.isFinite(entry.offsetMinutes)) {
        add(thing, thing.doStart + entry.offsetMinutes * 60_000, `OFFSET:${entry.offsetMinutes}`);
      } else if (typeof entry.at === "string") {
        const at = Date.parse(entry.at);
        if (Number.isFinite(at)) add(thing, at, `ABS:${new Date(at).toISOString()}`);
      }
    }
  }
  // A stable sort: equal instants keep their order of collection.
  return found.sort((a, b) => a.at - b.at).map((entry) => entry.candidate);
}

/** The look-back of the next tick: 90 s with no previous tick, else the gap plus 2 s within 90 s..12 h. */
export function resolveReminderLookBackSeconds(previousTick: number | null, now: number): number {
  if (previousTick === null) return MIN_LOOK_BACK_SECONDS;
  const gap = Math.ceil(Math.max(0, now - previousTick) / 1000) + 2;
  return Math.min(MAX_LOOK_BACK_SECONDS, Math.max(MIN_LOOK_BACK_SECONDS, gap));
}
