// The pieces of one transfer sent without waiting for each one's answer. The native side takes a page's
// calls in the order they were sent and answers them in that order; a transfer that waited for every
// piece's answer before sending the next spent most of its time on the round trip rather than on the
// bytes. Each piece names its offset, and the native side stores only a piece that starts where its
// file ends, so a piece that fails leaves every later piece of that file refused. The sender takes the
// answers in order, sends nothing once it has seen a failure, and raises the first one, as a transfer
// that waited for each answer did.

/** How many pieces of one transfer may wait for their answers at once. */
export const PIECES_IN_FLIGHT = 4;

export interface PiecesInFlight {
  /**
   * Starts `call` once fewer than the limit of earlier calls wait for their answers, taking the oldest
   * answers in order until then (all of them once one has failed). Rejects with the first failure;
   * nothing is started then.
   */
  send(call: () => Promise<unknown>): Promise<void>;
  /** Takes every answer still awaited, in order; rejects with the first failure. */
  drain(): Promise<void>;
}

/**
 * A sender for one file's pieces. `answered` runs after each answer is taken, in order (a transfer's
 * check step between its commands); what it throws is the transfer's failure.
 */
export function piecesInFlight(answered: () => void = () => {}, limit = PIECES_IN_FLIGHT): PiecesInFlight {
  const waiting: Promise<unknown>[] = [];
  let failure: { reason: unknown } | null = null;
  // Some call has failed: its answer is among those waiting, so taking them in order raises the first
  // failure; nothing more is started meanwhile.
  let failing = false;

  async function takeOldest(): Promise<void> {
    try {
      await waiting.shift();
      answered();
    } catch (reason) {
      failure = { reason };
      throw reason;
    }
  }

  return {
    async send(call) {
      if (failure) throw failure.reason;
      while (waiting.length >= limit || (failing && waiting.length > 0)) await takeOldest();
      const answer = call();
      // Only the first failure is raised; a later piece's, never taken, is not an unhandled one.
      answer.catch(() => {
        failing = true;
      });
      waiting.push(answer);
    },
    async drain() {
      if (failure) throw failure.reason;
      while (waiting.length > 0) await takeOldest();
    },
  };
}
