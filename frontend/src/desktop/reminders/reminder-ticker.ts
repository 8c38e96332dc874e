// The delivery tick of reminder notifications and the consumption of notification clicks, apart from
// React: the bootstrap component drives them with its clock, store and service.
import { readStored, writeStored } from "../../host/store/storage-keys";
import {
  collectDueReminders,
  type ReminderCandidate,
  type ReminderThingInput,
  resolveReminderLookBackSeconds,
} from "./reminder-engine";
import type { PendingNotificationClick } from "./notification-service";

export const FIRED_MAP_KEY = "korvane-reminder-notification-fired:v1";
export const FIRED_MAX_AGE_MS = 1_209_600_000; // 14 days
export const TICK_INTERVAL_MS = 30_000;
export const FAILED_TICK_LOOK_BACK_MS = 90_000;

export type FiredMap = Record<string, number>;

/** The stored fired map: only finite numbers count; anything unreadable is an empty map. */
export function readFiredMap(): FiredMap {
  try {
    const parsed: unknown = JSON.parse(readStored(FIRED_MAP_KEY) ?? "{}");
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const map: FiredMap = {};
    for (const [key, value] of Object.entries(parsed))
      if (typeof value === "number" && Number.isFinite(value)) map[key] = value;
    return map;
  } catch {
    return {};
  }
}

/** Stored and in-memory entries (memory wins), without those older than 14 days. */
export function mergeFiredMaps(stored: FiredMap, memory: FiredMap, now: number): FiredMap {
  const merged: FiredMap = {};
  for (const [key, at] of Object.entries({ ...stored, ...memory })) if (now - at <= FIRED_MAX_AGE_MS) merged[key] = at;
  return merged;
}

/** The owner a tick runs for: live until replaced, and active while it is the page's stored owner. */
export class OwnerMarker {
  private live = true;
  constructor(readonly ownerId: string) {}
  retire(): void {
    this.live = false;
  }
  active(): boolean {
    return this.live && this.ownerId !== "" && readStored("korvane-local-kvthings:owner") === this.ownerId;
  }
}

export interface ReminderTickDeps {
  now(): number;
  things(): readonly ReminderThingInput[];
  deliver(candidate: ReminderCandidate, onClick: () => void): Promise<void>;
  openThing(thingId: string): void;
  warn(message: string, error: unknown): void;
}

export interface TickOutcome {
  delivered: number;
  failed: number;
}

export class ReminderTicker {
  previousTick: number | null = null;
  private memory: FiredMap = readFiredMap();
  private running: OwnerMarker | null = null;

  constructor(private readonly deps: ReminderTickDeps) {}

  /** A new signed-in user: look back from scratch, and take the fired map from storage again. */
  resetForUser(): void {
    this.previousTick = null;
    this.memory = readFiredMap();
  }

  /** Forgets the previous tick (a change of user, permission or load state). */
  resetPreviousTick(): void {
    this.previousTick = null;
  }

  async tick(marker: OwnerMarker): Promise<TickOutcome | null> {
    if (this.running === marker) return null;
    this.running = marker;
    try {
      return await this.run(marker);
    } finally {
      if (this.running === marker) this.running = null;
    }
  }

  private async run(marker: OwnerMarker): Promise<TickOutcome | null> {
    if (!marker.active()) return null;
    const now = this.deps.now();
    const lookBack = resolveReminderLookBackSeconds(this.previousTick, now);
    const candidates = collectDueReminders(this.deps.things(), now, lookBack);
    const fired = mergeFiredMaps(readFiredMap(), this.memory, now);
    let delivered = 0;
    let failed = 0;
    for (const candidate of candidates) {
      if (!marker.active()) return null;
      if (fired[candidate.key] !== undefined) continue;
      try {
        await this.deps.deliver(candidate, () => {
          if (marker.active()) this.deps.openThing(candidate.thingId);
        });
        fired[candidate.key] = now;
        delivered += 1;
      } catch (error) {
        this.deps.warn("[reminders] notification delivery failed", error);
        failed += 1;
      }
    }
    if (!marker.active()) return null;
    // A failed delivery is looked at again by the next tick: the previous tick time stays.
    if (failed > 0) this.previousTick ??= now - FAILED_TICK_LOOK_BACK_MS;
    else this.previousTick = now;
    if (delivered > 0) {
      this.memory = fired;
      writeStored(FIRED_MAP_KEY, JSON.stringify(fired));
    }
    return { delivered, failed };
  }
}

export interface ClickConsumerDeps {
  readPending(): Promise<PendingNotificationClick | null>;
  acknowledge(token: number): Promise<void>;
  openThing(thingId: string): void;
  /** The view is still mounted and the owner marker active. */
  live(): boolean;
  warn(message: string, error: unknown): void;
}

/** Reads, opens and acknowledges pending clicks; a call while running asks for one more pass. */
export function createClickConsumer(deps: ClickConsumerDeps): () => Promise<void> {
  let running = false;
  let again = false;
  return async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        const click = await deps.readPending();
        if (!deps.live() || click === null) break;
        deps.openThing(click.thingId);
        if (!deps.live()) break;
        await deps.acknowledge(click.token);
      } while (again && deps.live());
    } catch (error) {
      deps.warn("[reminders] notification click could not be consumed", error);
    } finally {
      running = false;
    }
  };
}
