// The planner's local things as the reminder engine reads them: the do time's start (an all-day date
// starts at local midnight), the task status, and the reminder rules ("before" as a relative rule,
// "at" as a rule naming its instant).
import type { LocalThing } from "../../host/store/local-things";
import type { ReminderThingInput } from "./reminder-engine";

export function doTimeStart(doAt: string | null): number | null {
  if (!doAt) return null;
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(doAt);
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime();
  const at = Date.parse(doAt);
  return Number.isFinite(at) ? at : null;
}

export function reminderInput(thing: LocalThing): ReminderThingInput {
  return {
    id: thing.id,
    title: thing.title,
    kind: thing.kind,
    taskStatus: thing.completedAt ? "done" : "todo",
    doStart: doTimeStart(thing.doAt),
    allDay: thing.doAt !== null && thing.doAt.length === 10,
    reminderRules: (thing.reminderRules ?? []).map((rule) =>
      rule.kind === "before"
        ? {
            mode: "relative",
            trigger: `-PT${rule.minutesBefore ?? 0}M`,
            triggerSeconds: -(rule.minutesBefore ?? 0) * 60,
            parsed: true,
          }
        : { mode: "unknown", trigger: `ABS:${rule.at ?? ""}`, parsed: false },
    ),
  };
}
