// The pauses of the user's input that the background passes wait for.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { INPUT_REST_MS, inputAtRest } from "./input-rest";

// One fake clock for the file: the input a test makes stays in the past of the tests after it.
beforeAll(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  // The page is idle at once when the user is at rest.
  vi.stubGlobal("requestIdleCallback", (run: () => void) => setTimeout(run, 0));
});
afterAll(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});
beforeEach(async () => {
  // Watching starts with the first call; the input of earlier tests is well behind.
  const watching = inputAtRest();
  await vi.advanceTimersByTimeAsync(10 * INPUT_REST_MS);
  await watching;
});

/** The user's `inputs` (at their times), a pass asking at `askAt`: when it may go on. */
async function restAt(inputs: [number, string][], askAt: number): Promise<number> {
  const start = performance.now();
  const now = () => performance.now() - start;
  let rested: number | null = null;
  const timeline: [number, () => void][] = [
    ...inputs.map(([at, type]): [number, () => void] => [
      at,
      () => document.body.dispatchEvent(new Event(type, { bubbles: true })),
    ]),
    [askAt, () => void inputAtRest().then(() => (rested = now()))],
  ];
  for (const [at, act] of timeline.sort((a, b) => a[0] - b[0])) {
    await vi.advanceTimersByTimeAsync(at - now());
    act();
  }
  await vi.advanceTimersByTimeAsync(10 * INPUT_REST_MS);
  return rested!;
}

describe("the user at rest", () => {
  it.each<[string, [number, string][], number, number]>([
    ["no input: at once", [], 100, 100],
    ["a key long before: at once", [[100, "keydown"]], 100 + INPUT_REST_MS + 50, 100 + INPUT_REST_MS + 50],
    ["a key just before: once the user has rested", [[100, "keydown"]], 200, 100 + INPUT_REST_MS],
    [
      "typing on (keys and the field's input) holds it back",
      [
        [100, "keydown"],
        [300, "input"],
        [700, "keydown"],
      ],
      200,
      700 + INPUT_REST_MS,
    ],
    ["a tick (a click) holds it back", [[200, "click"]], 300, 200 + INPUT_REST_MS],
    [
      "a pointer press and a scroll hold it back",
      [
        [50, "pointerdown"],
        [400, "wheel"],
      ],
      100,
      400 + INPUT_REST_MS,
    ],
  ])("%s", async (_name, inputs, askAt, expected) => {
    const rested = await restAt(inputs, askAt);
    // The page's idle moment comes a timer turn after the rest.
    expect(rested).toBeGreaterThanOrEqual(expected);
    expect(rested).toBeLessThanOrEqual(expected + 1);
  });
});
