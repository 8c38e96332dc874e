// @vitest-environment node
// The pieces of one transfer in flight: started in order, at most the limit awaiting answers, the
// answers taken in order, and nothing started once a failure has been taken.
import { describe, expect, it } from "vitest";
import { deferred } from "../../test/deferred";
import { settle } from "../../test/fake-page-api";
import { PIECES_IN_FLIGHT, piecesInFlight } from "./pieces-in-flight";

/** `count` calls through one sender, each answered when the test says; what happened, in order. */
function harness(count: number) {
  const answers = Array.from({ length: count }, () => deferred());
  const log: string[] = [];
  const pieces = piecesInFlight(() => log.push("checked"));
  const sending = (async () => {
    for (let i = 0; i < count; i++)
      await pieces.send(() => {
        log.push(`sent ${i}`);
        return answers[i].promise;
      });
    await pieces.drain();
    log.push("drained");
  })();
  const outcome = sending.then(
    () => "done",
    (error: unknown) => error,
  );
  return { answers, log, outcome };
}

describe("piecesInFlight", () => {
  it("keeps the limit of calls awaiting answers, in order, and checks after each answer", async () => {
    const { answers, log, outcome } = harness(6);
    await settle();
    expect(PIECES_IN_FLIGHT).toBe(4);
    expect(log).toEqual(["sent 0", "sent 1", "sent 2", "sent 3"]);
    // A later answer does not let a call start before the oldest is answered.
    answers[1].resolve(null);
    await settle();
    expect(log).toHaveLength(4);
    answers[0].resolve(null);
    await settle();
    expect(log.slice(4)).toEqual(["checked", "sent 4", "checked", "sent 5"]);
    for (const answer of answers.slice(2)) answer.resolve(null);
    expect(await outcome).toBe("done");
    expect(log.slice(8)).toEqual(["checked", "checked", "checked", "checked", "drained"]);
  });

  it.each([0, 2, 5])("raises the failure of call %i, starts nothing after it and drops later failures", async (k) => {
    const { answers, log, outcome } = harness(8);
    for (let i = 0; i < 8; i++) {
      await settle();
      // A call never started has no answer to give.
      if (!log.includes(`sent ${i}`)) break;
      if (i === k) answers[i].reject(`FAILED_${i}`);
      else if (i > k) answers[i].reject("LATER");
      else answers[i].resolve(null);
    }
    expect(await outcome).toBe(`FAILED_${k}`);
    // The calls started before the failure was taken are the ones it could not stop.
    const sent = log.filter((entry) => entry.startsWith("sent")).length;
    expect(sent).toBe(Math.min(8, k + PIECES_IN_FLIGHT));
    expect(log.filter((entry) => entry === "checked")).toHaveLength(k);
    await settle();
    expect(log.filter((entry) => entry.startsWith("sent")).length).toBe(sent);
  });

  it("starts nothing more once a failure has come, even before the answers ahead of it", async () => {
    const { answers, log, outcome } = harness(8);
    await settle();
    answers[1].reject("FAILED_1");
    for (const later of answers.slice(2, 4)) later.reject("LATER");
    await settle();
    answers[0].resolve(null);
    expect(await outcome).toBe("FAILED_1");
    expect(log).toEqual(["sent 0", "sent 1", "sent 2", "sent 3", "checked"]);
  });

  it("raises what the check throws after an answer, and nothing is started after it", async () => {
    const stale = new Error("STALE");
    let answered = 0;
    const pieces = piecesInFlight(() => {
      if (++answered === 2) throw stale;
    }, 2);
    const sent: number[] = [];
    const failure = await (async () => {
      for (let i = 0; i < 5; i++)
        await pieces.send(async () => {
          sent.push(i);
        });
    })().catch((error: unknown) => error);
    expect(failure).toBe(stale);
    expect(sent).toEqual([0, 1, 2]);
    await expect(pieces.drain()).rejects.toBe(stale);
    await expect(pieces.send(async () => sent.push(9))).rejects.toBe(stale);
    expect(sent).toEqual([0, 1, 2]);
  });
});
