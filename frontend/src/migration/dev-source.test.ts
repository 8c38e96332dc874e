// @vitest-environment node
// The dev service's migration source page run whole against a fake page API, fake-indexeddb and a
// fake fetch for "/report": a report the service refuses or leaves unanswered is sent again until it
// is taken, a bounded number of times, and one that never arrives is said on the page.
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../test/eventually";
import { type FakePageApi, installFakePageApi } from "../../test/fake-page-api";
import { MemoryStorage } from "../../test/memory-storage";
import { migrationDatabase } from "./database";

type Answer = number | Error;

let sent: Record<string, unknown>[];
let status: { textContent: string };
let api: FakePageApi;

/** "/report" answers these statuses (or throws these errors) in turn, the last one from then on. */
function serviceAnswering(answers: Answer[]) {
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    expect(url).toBe("/report");
    sent.push(JSON.parse(init.body as string) as Record<string, unknown>);
    const answer = answers[Math.min(sent.length, answers.length) - 1];
    if (answer instanceof Error) throw answer;
    return new Response(null, { status: answer });
  });
}

beforeEach(() => {
  sent = [];
  status = { textContent: "" };
  const fixture = { textContent: JSON.stringify({ owner: "dev-owner-1", bulk: { count: 2, size: 16 } }) };
  vi.stubGlobal("window", globalThis);
  vi.stubGlobal("document", { getElementById: (id: string) => ({ status, fixture })[id] ?? null });
  vi.stubGlobal("indexedDB", new IDBFactory());
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.stubGlobal("KorvaneMigrationDatabase", migrationDatabase);
  api = installFakePageApi({
    desktop_migration_source_progress: () => null,
    desktop_migration_begin: () => "run-1",
    desktop_migration_append: () => null,
    desktop_migration_append_manifest: () => null,
    desktop_migration_stage: () => null,
    // The program restarts: the call never answers.
    desktop_migration_source_restart: () => new Promise(() => {}),
  });
  vi.useFakeTimers({ toFake: ["setTimeout"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.resetModules();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Runs the page, passing every pause of its own, until it has gone on to the restart or failed. */
async function runPage() {
  await import("./dev-source");
  await eventually(async () => {
    await vi.advanceTimersByTimeAsync(60_000);
    const restarting = api.calls.some((call) => call.command === "desktop_migration_source_restart");
    expect(restarting || status.textContent.startsWith("failed:")).toBe(true);
  });
}

describe("the migration source page's report", () => {
  it.each<[string, Answer[], number]>([
    ["taken at once", [204], 1],
    ["refused once (a body the service gave up waiting for), then taken", [400, 204], 2],
    ["without an answer once, then taken", [new TypeError("Load failed"), 204], 2],
    ["refused and unanswered by turns, taken at the last try", [503, new TypeError("x"), 400, 500, 204], 5],
  ])("%s arrives, once it is taken", async (_name, answers, tries) => {
    serviceAnswering(answers);
    await runPage();
    expect(status.textContent).toBe("staged; restarting");
    // Sent whole each time, and not again once taken.
    expect(sent).toHaveLength(tries);
    for (const report of sent) expect(report).toMatchObject({ page: "migration-source", ok: true, runId: "run-1" });
  });

  it("is sent five times at most, and one that never arrived is said on the page", async () => {
    serviceAnswering([400]);
    await runPage();
    expect(status.textContent).toBe("staged; restarting (the report did not arrive: HTTP 400)");
    expect(sent).toHaveLength(5);
  });
});
