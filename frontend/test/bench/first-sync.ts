// The first sync of an account whose rows all have changes the service has not confirmed (a benchmark,
// not a test): COUNT rows stored unsent in a fake-indexeddb database, the store's pass for them, then
// one run of the sync runner against a service that takes every row (each answer a turn of the event
// loop later, as the network's would come) and has nothing new to list. Printed as one line of JSON:
// the run's wall and CPU time; the longest stretch the event loop spent without coming round (the
// longest task, which holds the window's input and paint) and how many went past 100 ms; the time
// from each write of the store to its end (the confirmations' writes: nothing else is written); and
// how late a key typed every 50 ms during the run was taken. Built and run by first-sync-bench.mjs
// beside this file, which also builds it over earlier commits' sources.
//   node <bundle> COUNT
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { loadavg } from "node:os";
import { cpuUsage } from "node:process";
import { createSyncRunner } from "../../src/desktop/sync/sync-runner";
import type { LocalThing } from "../../src/host/store/local-things";
import { LocalThingsStore } from "../../src/host/store/local-things";
import { transactionDone } from "../../src/host/store/schema";
import { OWNER_KEY } from "../../src/host/store/storage-keys";
import { localThing } from "../local-thing";
import { MemoryStorage } from "../memory-storage";

const OWNER = "user-1";
const KEY_EVERY_MS = 50;

async function prepare(count: number): Promise<IDBFactory> {
  const factory = new IDBFactory();
  const store = new LocalThingsStore({ factory });
  const db = await store.database();
  const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readwrite");
  for (let i = 0; i < count; i++) {
    const row: LocalThing = localThing(`t${String(i).padStart(6, "0")}`, {
      ownerId: OWNER,
      position: i,
      revision: 2,
      title: `thing ${i}`,
    });
    transaction.objectStore("localThings").put(row);
    transaction.objectStore("localThingsSyncBase").put({ id: row.id, confirmedRevision: 1 });
  }
  await transactionDone(transaction);
  db.close();
  return factory;
}

function percentile(values: number[], share: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(share * sorted.length) - 1))] ?? 0;
}

async function main(): Promise<void> {
  const count = Number(process.argv[2] ?? 1_000);
  (globalThis as { localStorage?: Storage }).localStorage = new MemoryStorage();
  localStorage.setItem(OWNER_KEY, OWNER);
  const factory = await prepare(count);
  const store = new LocalThingsStore({ factory });
  await store.load();
  if (store.unsentThings().length !== count) throw new Error(`${store.unsentThings().length} unsent, not ${count}`);

  const writes: number[] = [];
  const flush = store.flush.bind(store);
  store.flush = () => {
    const begun = performance.now();
    const writing = flush();
    void writing.then(
      () => writes.push(performance.now() - begun),
      () => writes.push(performance.now() - begun),
    );
    return writing;
  };
  const call = async <T>(path: string, input: unknown): Promise<T> => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (path === "things.upsert")
      return {
        things: (input as { things: LocalThing[] }).things.map((row) => ({ id: row.id, revision: row.revision })),
      } as T;
    if (path === "things.list") return { things: [], deleted: [], cursor: "c1", more: false } as T;
    return { lists: [] } as T;
  };
  const runner = createSyncRunner({ store, ownerId: OWNER, call });

  // The event loop's turns, and a key typed every 50 ms.
  let running = true;
  let last = performance.now();
  const stretches: number[] = [];
  const probe = () => {
    const now = performance.now();
    stretches.push(now - last);
    last = now;
    if (running) setImmediate(probe);
  };
  const keys: number[] = [];
  const begun = performance.now();
  const type = (due: number) => {
    keys.push(performance.now() - due);
    if (running) {
      const next = due + KEY_EVERY_MS;
      setTimeout(() => type(next), Math.max(0, next - performance.now()));
    }
  };
  setTimeout(() => type(begun + KEY_EVERY_MS), KEY_EVERY_MS);
  setImmediate(probe);
  const cpu = cpuUsage();
  runner.rearm("bootstrap");
  await runner.idle();
  const wall = performance.now() - begun;
  const used = cpuUsage(cpu);
  running = false;
  runner.stop();
  if (runner.lastStatus() !== "synced" || store.unsentThings().length !== 0)
    throw new Error(`the run ended ${runner.lastStatus()} with ${store.unsentThings().length} unsent`);
  console.log(
    JSON.stringify({
      count,
      wallMs: wall,
      cpuMs: (used.user + used.system) / 1_000,
      longestTaskMs: Math.max(...stretches),
      tasksOver100: stretches.filter((ms) => ms > 100).length,
      writeMs: writes.reduce((sum, ms) => sum + ms, 0),
      writes: writes.length,
      keys: keys.length,
      keyDelayMs: { median: percentile(keys, 0.5), p90: percentile(keys, 0.9), max: Math.max(0, ...keys) },
      load: loadavg()[0],
    }),
  );
}

main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
