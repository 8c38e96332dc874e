// The sync runner: sends the local changes the service has not confirmed ("things.upsert",
// "things.delete", at most `MAX_WRITE_ROWS` a call and at most `WRITE_BODY_BUDGET` bytes of them, so
// that every call fits the bridge's request bound) and takes the service's newer rows ("things.list"
// since the stored cursor, page by page until the service has no more: each page is written in a
// transaction of its own and its cursor stored after it, so the rows show as they land and a run that
// stops, or a page closed meanwhile, goes on from the last stored page; a page that promises more from
// a cursor the run has seen before ends it as failed). A row of the service's that is not a
// well-formed local thing of the owner is left out. A call the service refuses for good is narrowed
// down to the rows at fault (halves, down to single rows), so that every other row still reaches the
// service in the same run, unless the service refuses every call (then it is at fault: the rest is
// sent a piece at a time and held back, and once a row of each group held back, sent alone, is refused
// as well, set aside); the rows at fault, and a row too large for any call, are reported and set aside
// until they change or their wait has passed (an hour after the first refusal, doubling up to a day;
// set-aside-writes.ts keeps them across starts, and a run is re-armed when the next is due), and while
// any is set aside a run ends "set-aside", not "synced". A refused session (401, 403) refuses the call,
// not its rows: the run fails and sets nothing aside. The device converges to the service: a set-aside
// change made on an older revision than the service's, and a send the service answers with a revision
// of its own, give way to the service's row (the store keeps the change beside it); a run first takes
// what another window stored of the rows this one holds unsent. Runs are re-armed with a reason;
// re-arms during a run fold into one more run. Before each run the coordinator asks authentication
// recovery whether the service accepts the owner right now.
import { ensureDesktopRemoteAuth } from "../runtime/auth-recovery";
import { REQUEST_BODY_LIMIT } from "../runtime/runtime";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { ProcedureError, callProcedure } from "../../host/api/procedures";
import { appendLocalLog } from "../../host/local-log";
import { CURRENT_SYNC_PROTOCOL } from "../account-switch";
import { requestResult, transactionDone } from "../../host/store/schema";
import type { LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { type PlannerList, setLists } from "../../host/store/lists";
import { localThingShapeFault, thingIdForLog } from "../../host/store/thing-record";
import { OWNER_KEY, SYNC_CURSOR_KEY, readStored, writeStored } from "../../host/store/storage-keys";
import { captureAuthIncident, recordSuccessfulSync } from "../auth-incident";
import { LONGEST_WAIT_MS, SetAsideWrites, readSetAsideWrites } from "./set-aside-writes";

/**
 * How the last run ended. "set-aside": it went to the end, but the service lacks writes that it
 * refused for good or that are too large for any call (the local log says which, "sync.write-refused"
 * and "sync.write-too-large"); they are sent again once they change, or once their wait has passed.
 */
export type SyncStatus = "synced" | "set-aside" | "superseded" | "auth-expired" | "offline" | "not-ready" | "failed";

export interface SyncRunner {
  rearm(reason: string): void;
  /** Rows or deletes that a run would send: unsent and not waiting set aside (as a run last read them). */
  owes(): boolean;
  /** The reasons of the runs so far, oldest first (diagnostics and tests). */
  readonly reasons: readonly string[];
  /** Resolves when no run is under way or scheduled. */
  idle(): Promise<void>;
  lastStatus(): SyncStatus | null;
  stop(): void;
}

export interface SyncRunnerOptions {
  store: LocalThingsStore;
  ownerId: string;
  call?: <T>(path: string, input: unknown) => Promise<T>;
  /** The wall clock, in milliseconds since the epoch, by which set-aside writes wait. */
  now?: () => number;
}

interface ListPage {
  things: unknown[];
  deleted: string[];
  cursor: string | null;
  /** Another page follows from `cursor`. */
  more: boolean;
}

/** Rows (or ids) one "things.upsert" or "things.delete" carries at most: the service refuses more. */
export const MAX_WRITE_ROWS = 1_000;

/**
 * Bytes of rows (or ids) one write call carries at most, each encoded as the request body carries it
 * (JSON in UTF-8, with its comma). The bridge refuses a body over `REQUEST_BODY_LIMIT`
 * ("DESKTOP_REQUEST_TOO_LARGE", before anything is sent); the rest of the bound is room for the
 * batch's envelope (`{"0":{"json":{"things":[...]}}}`) and a small call that joins the same batch.
 */
export const WRITE_BODY_BUDGET = REQUEST_BODY_LIMIT - 64 * 1_024;

/** Rows and ids the local log names of a kind of set-aside write in a run; the count says the rest. */
const LOGGED_IDS = 20;

/**
 * HTTP statuses by which the service refuses what a write carries (a malformed or conflicting row, one
 * too large for it, one it cannot take), and would refuse it again. Any other refusal is of the call
 * itself (a procedure this service does not have, a session it no longer accepts, a rush, a fault of
 * its own): narrowed down, it would set aside every row, and store that. A 401 or 403 in particular
 * is a rejected session: the bridge then refuses every call but the session's own until a new sign-in,
 * and the rows go once the session is accepted again.
 */
const ROW_REFUSALS: ReadonlySet<number> = new Set([400, 409, 413, 422]);

/** The service refused a write's content, and would refuse it again. */
function refusedForGood(error: unknown): error is ProcedureError {
  return error instanceof ProcedureError && ROW_REFUSALS.has(error.status);
}

/** A page of "things.list" as the runner reads it; "SYNC_ANSWER_INVALID" when it is not one. */
function readListPage(answer: unknown): ListPage {
  const page = answer as Partial<Record<keyof ListPage, unknown>> | null;
  if (
    typeof page !== "object" ||
    page === null ||
    !Array.isArray(page.things) ||
    (page.deleted !== undefined && !Array.isArray(page.deleted)) ||
    (page.cursor !== null && typeof page.cursor !== "string")
  )
    throw new Error("SYNC_ANSWER_INVALID");
  return {
    things: page.things,
    deleted: (page.deleted ?? []).filter((id): id is string => typeof id === "string"),
    cursor: page.cursor,
    more: page.more === true,
  };
}

/** An answer of "things.upsert": the revision the service holds of each row, by id, and the row where it comes with it. */
type UpsertAnswer = Map<string, { id: string; revision: number; row?: unknown }>;

/** The answer of "things.upsert" as the runner reads it; "SYNC_ANSWER_INVALID" when it is not one. */
function readUpsertAnswer(answer: unknown): UpsertAnswer {
  const things = (answer as { things?: unknown } | null)?.things;
  if (!Array.isArray(things)) throw new Error("SYNC_ANSWER_INVALID");
  const read: UpsertAnswer = new Map();
  for (const entry of things as unknown[]) {
    const { id, revision } = (entry ?? {}) as { id?: unknown; revision?: unknown };
    if (typeof id !== "string" || !Number.isSafeInteger(revision)) continue;
    // An answer may carry the service's whole row (a revision other than the one sent needs it).
    const row = localThingShapeFault(entry) === null ? entry : undefined;
    read.set(id, { id, revision: revision as number, row });
  }
  return read;
}

/**
 * The page's rows that are well-formed local things of `ownerId`. A row of another shape would stop
 * every view that shows it (and, merged, the page's write): it is left out with a console line.
 */
export function acceptedServiceRows(rows: readonly unknown[], ownerId: string): LocalThing[] {
  const accepted: LocalThing[] = [];
  for (const row of rows) {
    const fault = localThingShapeFault(row);
    if (fault !== null) console.warn(`[sync] left out the service's row ${thingIdForLog(row)}: ${fault}`);
    else if ((row as LocalThing).ownerId === ownerId) accepted.push(row as LocalThing);
  }
  return accepted;
}

/** The bytes `text` takes in UTF-8, as a request body carries it. */
function utf8Length(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) continue;
    if (unit < 0x800) bytes += 1;
    else if (unit >= 0xd800 && unit < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      // A pair of UTF-16 units is one character of four bytes.
      bytes += 2;
      i += 1;
    } else bytes += 2;
  }
  return bytes;
}

/**
 * `items` in the calls that carry them: at most `MAX_WRITE_ROWS` and `WRITE_BODY_BUDGET` bytes a
 * call. Each piece is measured when it is asked for, so the encoding's cost spreads over the calls.
 * An item larger than the budget on its own goes to `oversized` instead.
 */
function* inPieces<T>(items: readonly T[], oversized: (item: T, bytes: number) => void): Generator<T[]> {
  let piece: T[] = [];
  let bytes = 0;
  for (const item of items) {
    const size = utf8Length(JSON.stringify(item)) + 1;
    if (size > WRITE_BODY_BUDGET) {
      oversized(item, size);
      continue;
    }
    if (piece.length === MAX_WRITE_ROWS || bytes + size > WRITE_BODY_BUDGET) {
      yield piece;
      piece = [];
      bytes = 0;
    }
    piece.push(item);
    bytes += size;
  }
  if (piece.length > 0) yield piece;
}

/**
 * Refused calls in a row, while the service has taken none of a run's writes of a kind, after which
 * the run takes the refusals for a fault of the service's rather than of the rows: narrowing a piece of
 * `MAX_WRITE_ROWS` down to one bad row among good ones meets about log2(piece) + 1 refusals before the
 * first call that is taken, and a few bad rows side by side a few more.
 */
export const FAULT_STREAK = 2 * Math.ceil(Math.log2(MAX_WRITE_ROWS)) + 4;

/**
 * How the sending of one kind of write in a run goes: whether the service has taken any of it (then a
 * refusal is of the rows, and is narrowed down to them), the refusals since the start while it has
 * not, and the groups held back once that streak reached `FAULT_STREAK`.
 */
interface Narrowing<T> {
  taken: boolean;
  streak: number;
  fault: boolean;
  /** Groups refused whole while the service seemed at fault; `error` the last refusal. */
  held: T[][];
  error: ProcedureError | null;
}

function narrowing<T>(): Narrowing<T> {
  return { taken: false, streak: 0, fault: false, held: [], error: null };
}

/**
 * Sends `items` in one call; a refusal for good is narrowed to the items at fault by sending each
 * half again, down to single items, which go to `refused`. Any other failure ends the sending. When the
 * service has taken nothing and refused `FAULT_STREAK` calls in a row, every group still to be decided
 * is sent once, whole, and held back when refused (then `probeHeld` sends one row of each alone, and
 * `sendAll` in the runner decides): a service that refuses every write costs a few calls a piece, not
 * two a row.
 */
async function sendNarrowed<T>(
  items: T[],
  send: (items: T[]) => Promise<void>,
  refused: (item: T, error: ProcedureError) => void,
  state: Narrowing<T>,
): Promise<void> {
  try {
    await send(items);
    state.taken = true;
    return;
  } catch (error) {
    if (!refusedForGood(error)) throw error;
    state.error = error;
    if (!state.taken) {
      state.streak += 1;
      if (state.fault || state.streak >= FAULT_STREAK) {
        state.fault = true;
        state.held.push(items);
        return;
      }
    }
    if (items.length === 1) {
      refused(items[0], error);
      return;
    }
    const half = Math.ceil(items.length / 2);
    await sendNarrowed(items.slice(0, half), send, refused, state);
    await sendNarrowed(items.slice(half), send, refused, state);
  }
}

/**
 * The groups a run held back while the service seemed at fault (see `sendNarrowed`), each refused
 * whole once: before the run takes the refusals for a fault of the service's, it sends the last row of
 * each group alone, the last group first, until the service takes one (the rows go by position: rows
 * refused in earlier runs, due again, come first, and the newest rows last, so a group's last row is
 * the one likeliest to be good). A probe taken means the service is well: `state.taken` is set and the
 * caller narrows the groups down as usual. The probes are taken out of their groups; answers those the
 * service refused, with their refusals. Any other failure ends the sending.
 */
async function probeHeld<T>(
  groups: T[][],
  send: (items: T[]) => Promise<void>,
  state: Narrowing<T>,
): Promise<[T, ProcedureError][]> {
  const refused: [T, ProcedureError][] = [];
  for (let i = groups.length - 1; i >= 0 && !state.taken; i--) {
    const probe = groups[i][groups[i].length - 1];
    groups[i] = groups[i].slice(0, -1);
    try {
      await send([probe]);
      state.taken = true;
    } catch (error) {
      if (!refusedForGood(error)) throw error;
      state.error = error;
      refused.push([probe, error]);
    }
  }
  return refused;
}

/** The writes a run set aside, by procedure, for its report. */
interface SetAsideReport {
  refused: Map<string, { ids: string[]; status: number; message: string }>;
  /** Writes the service refused with every other one of their kind in the run: a fault of its own. */
  fault: Map<string, { ids: string[]; status: number; message: string }>;
  tooLarge: Map<string, { ids: string[]; largest: number }>;
}

/** Says once per run and procedure which writes were set aside: on the console and in the local log. */
function reportSetAside(report: SetAsideReport, ownerId: string): void {
  for (const [procedure, { ids, status, message }] of report.refused) {
    console.warn(`[sync] the service refused ${ids.length} ${procedure} writes for good; set aside until they change`, {
      ids: ids.slice(0, LOGGED_IDS),
      status,
      message,
    });
    appendLocalLog(
      "sync.write-refused",
      { procedure, count: ids.length, ids: ids.slice(0, LOGGED_IDS), status, message },
      ownerId,
    );
  }
  for (const [procedure, { ids, status, message }] of report.fault) {
    console.warn(
      `[sync] the service refused all ${ids.length} ${procedure} writes of the run, a fault of its own; set aside for their wait`,
      { ids: ids.slice(0, LOGGED_IDS), status, message },
    );
    appendLocalLog(
      "sync.service-fault",
      { procedure, count: ids.length, ids: ids.slice(0, LOGGED_IDS), status, message },
      ownerId,
    );
  }
  for (const [procedure, { ids, largest }] of report.tooLarge) {
    console.warn(`[sync] ${ids.length} ${procedure} writes are too large for a call; set aside until they change`, {
      ids: ids.slice(0, LOGGED_IDS),
      largest,
      limit: WRITE_BODY_BUDGET,
    });
    appendLocalLog(
      "sync.write-too-large",
      { procedure, count: ids.length, ids: ids.slice(0, LOGGED_IDS), largest, limit: WRITE_BODY_BUDGET },
      ownerId,
    );
  }
}

/**
 * Says which rows were set aside because the service answered their send with a revision of its own
 * that no listing brought: on the console and in the local log.
 */
function reportMissing(ids: readonly string[], ownerId: string): void {
  if (ids.length === 0) return;
  console.warn(
    `[sync] the service holds later revisions of ${ids.length} rows sent that no page of its own brought; set aside for their wait`,
    { ids: ids.slice(0, LOGGED_IDS) },
  );
  appendLocalLog("sync.service-row-missing", { count: ids.length, ids: ids.slice(0, LOGGED_IDS) }, ownerId);
}

/** The coordinator's check: may a run talk to the service now? */
export async function coordinateSync(ownerId: string): Promise<SyncStatus | null> {
  const state = getDesktopRuntimeState();
  if (!state) return null;
  const check = await ensureDesktopRemoteAuth(state, ownerId);
  if (check === "verified") return null;
  if (check === "superseded") return "superseded";
  if (check === "rejected") return "auth-expired";
  if (check === "offline") return "offline";
  appendLocalLog("sync.not-ready", { reason: "remote-auth-unavailable" }, ownerId);
  return "not-ready";
}

/**
 * A pass's check that the identity it started with still holds: the page's data still belongs to
 * `ownerId` (an account switch removes or replaces the owner key) and, under a desktop runtime, the
 * runtime is the same one, alive, not signed out and bound to the same owner and generation. The
 * service's answer to a pass whose identity changed must not reach the tables or the cursor.
 */
function identityCheck(ownerId: string): () => boolean {
  const state = getDesktopRuntimeState();
  const start = state?.getSnapshot();
  return () => {
    if (readStored(OWNER_KEY) !== ownerId) return false;
    if (!state || !start) return true;
    const now = state.getSnapshot();
    return (
      getDesktopRuntimeState() === state &&
      !now.disposed &&
      now.remoteAuth !== "signed-out" &&
      now.ownerId === start.ownerId &&
      now.generation === start.generation
    );
  };
}

async function markProtocol(store: LocalThingsStore, ownerId: string): Promise<void> {
  const db = await store.database();
  const transaction = db.transaction("localSyncAccountMeta", "readwrite");
  const meta = transaction.objectStore("localSyncAccountMeta");
  const held = (await requestResult(meta.get(ownerId))) as { protocolVersion?: number } | undefined;
  // Whatever else the record holds stays.
  if (held?.protocolVersion !== CURRENT_SYNC_PROTOCOL)
    meta.put({ ...(typeof held === "object" ? held : {}), ownerId, protocolVersion: CURRENT_SYNC_PROTOCOL });
  await transactionDone(transaction);
}

export function createSyncRunner(options: SyncRunnerOptions): SyncRunner {
  const { store, ownerId } = options;
  const call = options.call ?? callProcedure;
  const clock = options.now ?? Date.now;
  const reasons: string[] = [];
  // The owner's set-aside writes as the last run read them (each run reads them again, so that a
  // write another window set aside counts here too). Where they cannot be read a run goes on with what
  // it read last (none at first: a refused write is narrowed down once more).
  let setAside: SetAsideWrites | null = null;
  const readSetAside = async (now: number): Promise<SetAsideWrites> => {
    setAside = await readSetAsideWrites(store, ownerId, now).catch((error: unknown) => {
      console.warn("[sync] reading the set-aside writes failed; writes refused before are tried again", error);
      return setAside ?? new SetAsideWrites(ownerId);
    });
    return setAside;
  };

  /**
   * Sends the unsent rows and the pending deletes that are not set aside, or whose wait has passed;
   * answers the set-aside writes as the run holds them. What it sets aside or the service took is
   * reported and stored even when a failure ends it. First memory takes what another window stored of
   * the rows this one holds unsent (confirmed, replaced by the service's row, or changed since), so a
   * row another window's run decided about is not sent again from memory. A set-aside record goes only
   * for a write decided about: taken or refused anew by this run, or, by what the database holds, a row
   * stored at a later revision than the one set aside, or confirmed at it or later (never by what this
   * window's memory alone holds: the records are every window's); a delete no longer pending (the
   * pending deletes are every window's) is done.
   */
  const sendWrites = async (): Promise<SetAsideWrites> => {
    const now = clock();
    const held = await readSetAside(now);
    const records = new Map<string, number>();
    for (const [id, entry] of held.entries.thing) if (entry.revision !== null) records.set(id, entry.revision);
    const moved = await store.takeStoredState(records).catch((error: unknown) => {
      console.warn("[sync] reading the stored rows failed; the set-aside records stay as they are", error);
      return new Set<string>();
    });
    held.forgetWhere("thing", (id) => moved.has(id));
    const unsent = store.unsentThings();
    const deletes = store.pendingDeletes();
    const pending = new Set(deletes);
    held.forgetWhere("delete", (id) => !pending.has(id));
    const report: SetAsideReport = { refused: new Map(), fault: new Map(), tooLarge: new Map() };
    const note = (
      map: Map<string, { ids: string[]; status: number; message: string }>,
      procedure: string,
      id: string,
      error: ProcedureError,
    ) => {
      const entry = map.get(procedure) ?? { ids: [], status: error.status, message: error.message };
      entry.ids.push(id);
      map.set(procedure, entry);
    };
    // Sends `items` that do not wait set aside; sets aside and notes those refused for good and those
    // too large for a call. When the service refused every call of the kind (see `sendNarrowed`), what
    // it held back is set aside as a fault of the service's; when it took some after all, that is
    // narrowed down as well.
    const sendAll = async <T>(
      procedure: string,
      kind: "thing" | "delete",
      items: T[],
      id: (item: T) => string,
      revision: (item: T) => number | null,
      send: (part: T[]) => Promise<void>,
    ) => {
      const tooLarge = (item: T, bytes: number) => {
        held.refused(kind, id(item), revision(item), now);
        const entry = report.tooLarge.get(procedure) ?? { ids: [], largest: 0 };
        entry.ids.push(id(item));
        entry.largest = Math.max(entry.largest, bytes);
        report.tooLarge.set(procedure, entry);
      };
      const refused = (item: T, error: ProcedureError) => {
        held.refused(kind, id(item), revision(item), now);
        note(report.refused, procedure, id(item), error);
      };
      const owed = items.filter((item) => !held.waits(kind, id(item), revision(item), now));
      const state = narrowing<T>();
      for (const piece of inPieces(owed, tooLarge)) await sendNarrowed(piece, send, refused, state);
      const heldBack = state.held;
      state.held = [];
      // Before the refusals are taken for the service's fault, the groups held back send one row each,
      // alone (see `probeHeld`): a service that takes one is at no fault.
      const probes = state.taken ? [] : await probeHeld(heldBack, send, state);
      if (state.taken) {
        for (const [probe, error] of probes) refused(probe, error);
        for (const group of heldBack) if (group.length > 0) await sendNarrowed(group, send, refused, state);
        return;
      }
      if (heldBack.length === 0) return;
      // The rows refused one by one before the streak are no different: the service took nothing.
      for (const item of report.refused.get(procedure)?.ids ?? []) note(report.fault, procedure, item, state.error!);
      report.refused.delete(procedure);
      for (const item of [...probes.map(([probe]) => probe), ...heldBack.flat()]) {
        held.refused(kind, id(item), revision(item), now);
        note(report.fault, procedure, id(item), state.error!);
      }
    };
    try {
      await sendAll(
        "things.upsert",
        "thing",
        unsent,
        (thing) => thing.id,
        (thing) => thing.revision,
        async (things) => {
          const answer = readUpsertAnswer(await call<unknown>("things.upsert", { things }));
          const confirmations: { id: string; revision: number }[] = [];
          const others: { id: string; revision: number; row?: LocalThing }[] = [];
          for (const thing of things) {
            const answered = answer.get(thing.id);
            // The service holds a later revision of its own: the row sent is not confirmed, and the
            // service's row takes its place. Until it has (here, or when a page brings it), a record
            // of the row set aside stays: the write is not decided yet.
            if (answered !== undefined && answered.revision !== thing.revision) {
              const row = answered.row as LocalThing | undefined;
              others.push({
                id: thing.id,
                revision: answered.revision,
                row: row?.ownerId === ownerId ? row : undefined,
              });
              continue;
            }
            held.taken("thing", thing.id);
            if (answered !== undefined) confirmations.push(answered);
          }
          // Each is taken once an answer, and shown once.
          store.confirmSent(confirmations);
          for (const id of store.awaitService(others)) held.taken("thing", id);
          // One answer's confirmations are stored in a write of their own, as they come.
          await store.flush();
        },
      );
      await sendAll(
        "things.delete",
        "delete",
        deletes,
        (id) => id,
        () => null,
        async (ids) => {
          await call("things.delete", { ids });
          for (const id of ids) {
            // The row is gone: a change of it set aside is owed no more.
            held.taken("delete", id);
            held.taken("thing", id);
            store.forget(id);
          }
        },
      );
    } finally {
      // A refused change made on an older revision than one a merge has seen the service hold is
      // replaced by the service's row, and kept beside it.
      const refusedRows = [report.refused, report.fault].flatMap((map) => map.get("things.upsert")?.ids ?? []);
      for (const id of store.takeServiceRowsAhead(refusedRows)) held.taken("thing", id);
      reportSetAside(report, ownerId);
      await storeSetAside(held);
    }
    return held;
  };

  const storeSetAside = (held: SetAsideWrites) =>
    held
      .store(store)
      .catch((error: unknown) =>
        console.warn("[sync] storing the set-aside writes failed; a later run sends them again", error),
      );

  /**
   * Takes a page of the service's rows: a row whose change waits set aside at the revision memory
   * holds is replaced by the service's when the service holds a later revision than the one the
   * change was made on (the change would never reach it); its record goes with it, and so do those of
   * the rows the service deleted.
   */
  const merge = (page: ListPage, held: SetAsideWrites, only?: ReadonlySet<string>) => {
    const rows = acceptedServiceRows(page.things, ownerId).filter((row) => !only || only.has(row.id));
    const superseded = store.mergeRemote(rows, {
      setAside: (id) => held.entries.thing.get(id)?.revision ?? undefined,
    });
    for (const id of superseded) held.taken("thing", id);
    if (only) return;
    for (const id of page.deleted) {
      store.forget(id);
      held.taken("thing", id);
    }
  };

  let running: Promise<void> | null = null;
  let wanted: string | null = null;
  let stopped = false;
  let status: SyncStatus | null = null;
  let retryTimer: ReturnType<typeof setTimeout> | undefined;

  /**
   * Re-arms the runner when the next set-aside write is due, so that it is sent then even when nothing
   * else starts a run. A write due already waits for the next run: the run that left it due could not
   * send it (it failed, or never asked the service), and one started now would fare no better.
   */
  const scheduleRetry = () => {
    if (retryTimer !== undefined) clearTimeout(retryTimer);
    retryTimer = undefined;
    const due = setAside?.nextDue() ?? null;
    if (stopped || due === null) return;
    const delay = due - clock();
    if (delay <= 0) return;
    // A second past the moment, so that the run finds it due by the wall clock too.
    retryTimer = setTimeout(
      () => {
        retryTimer = undefined;
        rearm("set-aside-due");
      },
      Math.min(delay, LONGEST_WAIT_MS) + 1_000,
    );
  };

  const runOnce = async (reason: string) => {
    reasons.push(reason);
    const refused = await coordinateSync(ownerId);
    if (refused) {
      status = refused;
      return;
    }
    const identityHolds = identityCheck(ownerId);
    // The pass ends, taking nothing more, once the runner is stopped or the identity changed: checked
    // after each page's answer (before its merge) and after its write (before its cursor).
    const superseded = () => {
      if (!stopped && identityHolds()) return false;
      status = "superseded";
      appendLocalLog("sync.identity-changed", { reason }, ownerId);
      return true;
    };
    try {
      const held = await sendWrites();
      // The lists come with the first page of things, in the same batch. The pages go on until the
      // service has no more: a first sync of any size ends with every row stored.
      const start = readStored(SYNC_CURSOR_KEY);
      // The cursor the run began from and every cursor a page answered: "more" from one of them is
      // pages asked for before, again (a cursor that stays, or one that comes back), for ever.
      const seen = new Set(start === null ? [] : [start]);
      for (let first = true; ; first = false) {
        const since = readStored(SYNC_CURSOR_KEY);
        const [answer] = await Promise.all([
          call<unknown>("things.list", { since }),
          first
            ? call<{ lists: PlannerList[] }>("lists.list", null).then(
                (answer) => setLists(answer.lists),
                (error: unknown) => console.warn("[sync] reading the lists failed; the next sync reads them", error),
              )
            : null,
        ]);
        if (superseded()) return;
        const page = readListPage(answer);
        merge(page, held);
        await store.flush();
        // Only a stored page moves the cursor: a run that stops before asks for the page again.
        if (superseded()) return;
        if (page.more && page.cursor !== null && seen.has(page.cursor)) throw new Error("SYNC_CURSOR_STUCK");
        if (page.cursor !== null) {
          seen.add(page.cursor);
          writeStored(SYNC_CURSOR_KEY, page.cursor);
        }
        if (!page.more || page.cursor === null) break;
      }
      // Rows whose send the service answered with a revision of its own that no page brought (the
      // cursor had passed it): their rows are fetched from the first page on, and nothing else is taken.
      // A row that the whole listing does not bring either (the service's row is of a shape this build
      // leaves out) is set aside at the revision sent, for its wait, like a refused one: neither sent
      // nor fetched again until it is due, so each costs one listing a wait.
      const now = clock();
      const fetching = new Set(
        store.awaitedIds().filter((id) => {
          const row = store.get(id);
          return row !== undefined && !held.waits("thing", id, row.revision, now);
        }),
      );
      if (fetching.size > 0) {
        const wanted = () => new Set(store.awaitedIds().filter((id) => fetching.has(id)));
        const fetched = new Set<string | null>([null]);
        for (let since: string | null = null; ;) {
          const only = wanted();
          if (only.size === 0) break;
          const answer = await call<unknown>("things.list", { since });
          if (superseded()) return;
          const page = readListPage(answer);
          merge(page, held, only);
          await store.flush();
          if (superseded()) return;
          if (!page.more || page.cursor === null) break;
          if (fetched.has(page.cursor)) throw new Error("SYNC_CURSOR_STUCK");
          fetched.add(page.cursor);
          since = page.cursor;
        }
        const missing = [...wanted()];
        for (const id of missing) held.refused("thing", id, store.get(id)!.revision, now);
        reportMissing(missing, ownerId);
      }
      await storeSetAside(held);
      await markProtocol(store, ownerId).catch((error: unknown) =>
        console.warn("[sync] recording the sync protocol failed; the next sync records it", error),
      );
      recordSuccessfulSync(Date.now());
      status = held.size > 0 ? "set-aside" : "synced";
    } catch (error) {
      status = "failed";
      if (error instanceof ProcedureError && error.status === 401)
        captureAuthIncident({ source: "sync-401", owner: ownerId });
      appendLocalLog(
        "sync.failed",
        { reason, message: error instanceof Error ? error.message : String(error) },
        ownerId,
      );
    }
  };

  const loop = async () => {
    while (wanted !== null && !stopped) {
      const reason = wanted;
      wanted = null;
      await runOnce(reason);
      scheduleRetry();
    }
    running = null;
  };

  const rearm = (reason: string) => {
    if (stopped) return;
    const first = wanted === null;
    wanted = reason;
    if (running || !first) return;
    running = new Promise<void>((resolve) => setTimeout(resolve, 0)).then(loop);
  };

  return {
    rearm,
    owes() {
      const held = setAside;
      const now = clock();
      return (
        store.unsentThings().some((thing) => !held?.waits("thing", thing.id, thing.revision, now)) ||
        store.pendingDeletes().some((id) => !held?.waits("delete", id, null, now))
      );
    },
    reasons,
    async idle() {
      while (running) await running;
    },
    lastStatus: () => status,
    stop() {
      stopped = true;
      if (retryTimer !== undefined) clearTimeout(retryTimer);
      retryTimer = undefined;
    },
  };
}
