// A write answered 401 or 403, through the desktop runtime and a bridge that keeps the session's
// verification: the service refused the session, not the rows. The run fails and sets nothing aside,
// and once the person signs in again the rows reach the service.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgedService } from "../../../test/bridged-service";
import { localThing } from "../../../test/local-thing";
import { storeRows } from "../../../test/stored-things";
import { ProcedureError } from "../../host/api/procedures";
import { LocalThingsStore, type LocalThing } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
import { commandInvocation } from "../../native/ipc";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { readSetAsideWrites } from "./set-aside-writes";
import { createSyncRunner } from "./sync-runner";

const OWNER = "user-1";
const config = { ownerId: OWNER, generation: 1, apiOrigin: "https://api.korvane.test" };

beforeEach(() => {
  localStorage.setItem(OWNER_KEY, OWNER);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => uninstallDesktopRuntimeForTesting());

/** A start of the page over the database: its store, the pass for unsent rows, a runner. */
async function start(factory: IDBFactory) {
  const store = new LocalThingsStore({ factory });
  await store.load();
  const runner = createSyncRunner({ store, ownerId: OWNER });
  const run = async () => {
    runner.rearm("bootstrap");
    await runner.idle();
    return runner.lastStatus();
  };
  return { store, runner, run };
}

describe("a write answered as a session the service no longer accepts", () => {
  it.each<[string, number, number]>([
    ["one unsent row, a 403", 1, 403],
    ["one unsent row, a 401", 1, 401],
    ["five unsent rows, a 403", 5, 403],
  ])("%s: nothing is set aside, and after a new sign-in the rows reach the service", async (_name, count, status) => {
    const factory = new IDBFactory();
    const rows = Array.from({ length: count }, (_, i) => localThing(`t${i}`, { ownerId: OWNER, position: i }));
    await storeRows(
      factory,
      rows,
      rows.map((row) => row.id),
    );
    let accepted = false;
    const held = new Map<string, LocalThing>();
    const whileAccepted =
      <T>(answer: (input: unknown) => T) =>
      (input: unknown) => {
        if (!accepted)
          throw new ProcedureError("session expired", status === 401 ? "UNAUTHORIZED" : "FORBIDDEN", status);
        return answer(input);
      };
    installBridgedService(
      {
        "things.upsert": whileAccepted((input) => {
          const { things } = input as { things: LocalThing[] };
          for (const row of things) held.set(row.id, row);
          return { things: things.map((row) => ({ id: row.id, revision: row.revision })) };
        }),
        "things.list": whileAccepted(() => ({ things: [], deleted: [], cursor: "c1", more: false })),
        "lists.list": whileAccepted(() => ({ lists: [] })),
      },
      {},
      { ownerId: OWNER, accepted: () => accepted },
    );
    installDesktopRuntime(config, commandInvocation()!);
    getDesktopRuntimeState()!.setRemoteAuth("verified");

    // The session lapsed on the service's side: the write is answered with the status, and the run fails.
    const first = await start(factory);
    expect(await first.run()).toBe("failed");
    expect(getDesktopRuntimeState()!.getSnapshot().remoteAuth).toBe("rejected");
    expect(held.size).toBe(0);
    expect((await readSetAsideWrites(first.store, OWNER, Date.now())).size).toBe(0);
    first.runner.stop();

    // A start before the sign-in asks the service nothing; the rows are still owed.
    const second = await start(factory);
    expect(await second.run()).toBe("auth-expired");
    expect(second.store.unsentThings()).toHaveLength(count);
    expect(second.runner.owes()).toBe(true);

    // The person signs in again: the page's session check verifies it, and the next run sends the rows.
    accepted = true;
    await fetch("/api/auth/get-session");
    expect(getDesktopRuntimeState()!.getSnapshot().remoteAuth).toBe("verified");
    expect(await second.run()).toBe("synced");
    expect([...held.keys()].sort()).toEqual(rows.map((row) => row.id));
    second.runner.stop();
  });
});
