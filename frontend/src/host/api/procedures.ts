// The procedure-call client over "/api/trpc": calls are batched into one POST per tick
// ("/api/trpc/a,b?batch=1" with {"0": {"json": input}, ...}), the non-streaming batch transport that
// the desktop runtime requires. Failures are exceptions whose message is the service's.
export class ProcedureError extends Error {
  constructor(
    message: string,
    readonly code: string | null,
    readonly status: number,
  ) {
    super(message);
  }
}

interface Call {
  path: string;
  input: unknown;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

type Envelope = {
  result?: { data?: { json?: unknown } };
  error?: { json?: { message?: string; data?: { code?: string; httpStatus?: number } } };
};

let queue: Call[] = [];
let scheduled = false;

async function send(calls: Call[]): Promise<void> {
  const body: Record<string, { json: unknown }> = {};
  calls.forEach((call, i) => {
    body[String(i)] = { json: call.input };
  });
  try {
    const response = await fetch(`/api/trpc/${calls.map((call) => call.path).join(",")}?batch=1`, {
      method: "POST",
      headers: { "content-type": "application/json", "trpc-accept": "application/json" },
      body: JSON.stringify(body),
    });
    const answers: unknown = await response.json().catch(() => null);
    calls.forEach((call, i) => {
      const answer = Array.isArray(answers) ? (answers[i] as Envelope | undefined) : undefined;
      if (answer?.result?.data && "json" in answer.result.data) call.resolve(answer.result.data.json);
      else {
        const error = answer?.error?.json;
        // A batch whose calls fared differently is answered 207: each envelope tells its own status.
        const own = error?.data?.httpStatus;
        const status = typeof own === "number" && Number.isInteger(own) ? own : response.status;
        call.reject(new ProcedureError(error?.message ?? `HTTP ${response.status}`, error?.data?.code ?? null, status));
      }
    });
  } catch (error) {
    for (const call of calls) call.reject(error);
  }
}

/** Calls the procedure `path` ("things.list") with `input`. */
export function callProcedure<T>(path: string, input: unknown = null): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    queue.push({ path, input, resolve: resolve as (value: unknown) => void, reject });
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => {
      const calls = queue;
      queue = [];
      scheduled = false;
      void send(calls);
    });
  });
}
