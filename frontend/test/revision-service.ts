// A service that keeps the things' revisions as the dev service does: a written row whose revision is
// not older than the one it holds replaces it, and every answer says the revision it holds; the changes
// are listed after a cursor (the sequence of the last change), a page of `page` at a time. `refuses`
// names the rows it refuses (422), as a service does a row it cannot take; another device writes to it
// with `write`. What each procedure was sent is counted.
import { ProcedureError } from "../src/host/api/procedures";
import type { LocalThing } from "../src/host/store/local-things";

export interface RevisionService {
  call: <T>(path: string, input: unknown) => Promise<T>;
  /** The rows the service holds, by id. */
  held: Map<string, LocalThing>;
  /** Another device's write: taken as the service takes any (the newer revision wins). */
  write: (row: LocalThing) => void;
  /** The ids sent to "things.upsert", call by call. */
  upserts: string[][];
  /** The cursor after every change so far: a device that has listed everything holds it. */
  cursor: () => string;
}

export function revisionService({
  refuses = () => false,
  page = 1_000,
  carriesRows = false,
}: {
  refuses?: (row: LocalThing) => boolean;
  page?: number;
  /** The answer of "things.upsert" carries the whole row the service holds. */
  carriesRows?: boolean;
} = {}): RevisionService {
  const held = new Map<string, LocalThing>();
  // The sequence of each row's last change: a change moves the row to the end of the list.
  const changed = new Map<string, number>();
  let sequence = 0;
  const upserts: string[][] = [];
  const take = (row: LocalThing) => {
    const current = held.get(row.id);
    if (current && current.revision > row.revision) return;
    held.set(row.id, row);
    changed.delete(row.id);
    changed.set(row.id, ++sequence);
  };
  const call = async <T>(path: string, input: unknown): Promise<T> => {
    if (path === "lists.list") return { lists: [] } as T;
    if (path === "things.list") {
      const since = Number((input as { since: string | null }).since ?? 0);
      const after = [...changed].filter(([, at]) => at > since);
      const rows = after.slice(0, page);
      const last = rows.at(-1)?.[1] ?? Math.max(since, 0);
      return {
        things: rows.map(([id]) => held.get(id)),
        deleted: [],
        cursor: String(last),
        more: after.length > rows.length,
      } as T;
    }
    if (path === "things.upsert") {
      const { things } = input as { things: LocalThing[] };
      upserts.push(things.map((row) => row.id));
      if (things.some(refuses)) throw new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422);
      for (const row of things) take(row);
      return {
        things: things.map((row) => {
          const kept = held.get(row.id)!;
          return carriesRows ? kept : { id: row.id, revision: kept.revision };
        }),
      } as T;
    }
    throw new Error(`unexpected ${path}`);
  };
  return { call, held, write: take, upserts, cursor: () => String(sequence) };
}
