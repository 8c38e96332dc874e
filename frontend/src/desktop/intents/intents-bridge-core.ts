// The page side of the app-intents queue without React: one bridge session declares the page's
// identity, pulls requests, runs each request once, and resolves each result once.
import { appendLocalLog } from "../../host/local-log";
import { appIntentError, type AppIntentRequest, type AppIntentResult } from "./run-app-intent";

export const APP_INTENT_PENDING_EVENT = "korvane:app-intent-pending";
export const DATA_WAIT_MS = 15_000;
export const DATA_POLL_MS = 50;

export interface IntentsIpc {
  ready(identity: { ownerId: string | null; sessionId: string }): Promise<unknown>;
  pull(identity: { ownerId: string | null; sessionId: string }): Promise<unknown>;
  resolve(args: { requestId: string; ownerId: string; sessionId: string; result: AppIntentResult }): Promise<unknown>;
  unready(sessionId: string): Promise<unknown>;
  listen(handler: () => void): Promise<() => void>;
}

export interface BridgeDeps {
  ipc: IntentsIpc;
  ownerId: string | null;
  sessionId: string;
  /** The data is ready for the owner (the executor's `isCurrent`). */
  isCurrent(): boolean;
  /** Runs the executor (and its photo clean-up) for one request. */
  run(request: AppIntentRequest): Promise<AppIntentResult>;
  log?: (kind: string, detail: unknown) => void;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function asRequests(answer: unknown): AppIntentRequest[] {
  return Array.isArray(answer)
    ? (answer.filter(
        (r: unknown) =>
          typeof r === "object" && r !== null && typeof (r as { requestId?: unknown }).requestId === "string",
      ) as AppIntentRequest[])
    : [];
}

export class AppIntentsBridgeSession {
  private stopped = false;
  private unlisten: (() => void) | undefined;
  private readonly executions = new Map<string, Promise<AppIntentResult>>();
  private readonly resolved = new Set<string>();
  private readonly log: (kind: string, detail: unknown) => void;

  constructor(private readonly deps: BridgeDeps) {
    this.log = deps.log ?? ((kind, detail) => appendLocalLog(kind, detail, deps.ownerId));
  }

  get live(): boolean {
    return !this.stopped;
  }

  private identity() {
    return { ownerId: this.deps.ownerId, sessionId: this.deps.sessionId };
  }

  private failed(error: unknown): void {
    this.log("desktop-app-intent.bridge-failed", { error: errorText(error) });
  }

  async start(): Promise<void> {
    try {
      const stop = await this.deps.ipc.listen(() => {
        this.deps.ipc.pull(this.identity()).then(
          (answer) => this.handle(answer),
          (error) => this.failed(error),
        );
      });
      if (this.stopped) {
        stop();
        return;
      }
      this.unlisten = stop;
    } catch (error) {
      this.failed(error);
    }
    if (this.stopped) return;
    try {
      await this.handle(await this.deps.ipc.ready(this.identity()));
    } catch (error) {
      this.failed(error);
    }
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.unlisten?.();
    this.deps.ipc.unready(this.deps.sessionId).catch((error) => this.failed(error));
  }

  /** Takes the requests of one answer in order, one after another. */
  async handle(answer: unknown): Promise<void> {
    for (const request of asRequests(answer)) {
      if (this.stopped) return;
      if (request.ownerId !== this.deps.ownerId || request.sessionId !== this.deps.sessionId) continue;
      let execution = this.executions.get(request.requestId);
      if (!execution) {
        execution = this.execute(request);
        this.executions.set(request.requestId, execution);
      }
      const result = await execution;
      if (this.stopped || this.resolved.has(request.requestId)) continue;
      this.resolved.add(request.requestId);
      try {
        await this.deps.ipc.resolve({
          requestId: request.requestId,
          ownerId: request.ownerId,
          sessionId: request.sessionId,
          result,
        });
      } catch (error) {
        // A later answer that names the request again resolves it with the same result.
        this.resolved.delete(request.requestId);
        this.failed(error);
      }
    }
  }

  private async waitForData(): Promise<boolean> {
    const until = Date.now() + DATA_WAIT_MS;
    while (!this.deps.isCurrent()) {
      if (this.stopped || this.deps.ownerId === null || Date.now() >= until) return false;
      await new Promise((resolve) => setTimeout(resolve, DATA_POLL_MS));
    }
    return true;
  }

  private async execute(request: AppIntentRequest): Promise<AppIntentResult> {
    try {
      if (!(await this.waitForData()))
        return appIntentError(this.deps.ownerId === null ? "LOGIN_REQUIRED" : "DATA_NOT_READY");
      return await this.deps.run(request);
    } catch (error) {
      const code = error instanceof Error ? error.message : "UNKNOWN";
      this.log("desktop-app-intent.failed", { action: request.action, code });
      return appIntentError(code);
    }
  }
}

/** The sign-in page's session: an identity without owner, so the queue fails waiting requests at once. */
export class AppIntentsLoginSession {
  private stopped = false;
  private unlisten: (() => void) | undefined;
  constructor(
    private readonly ipc: IntentsIpc,
    private readonly sessionId: string,
    private readonly log: (kind: string, detail: unknown) => void = (kind, detail) => appendLocalLog(kind, detail),
  ) {}

  private failed(error: unknown): void {
    this.log("desktop-app-intent.login-bridge-failed", { error: errorText(error) });
  }

  async start(): Promise<void> {
    const identity = { ownerId: null, sessionId: this.sessionId };
    try {
      const stop = await this.ipc.listen(() => {
        this.ipc.pull(identity).catch((error) => this.failed(error));
      });
      if (this.stopped) stop();
      else this.unlisten = stop;
    } catch (error) {
      this.failed(error);
    }
    if (this.stopped) return;
    await this.ipc.ready(identity).catch((error) => this.failed(error));
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.unlisten?.();
    this.ipc.unready(this.sessionId).catch((error) => this.failed(error));
  }
}
