// A service behind the fake page API's "desktop_http_request", reached as the shell reaches it: the
// command refuses a request body over 33,554,432 bytes with "DESKTOP_REQUEST_TOO_LARGE" (a rejection
// with the code as its text), as the native command does before it sends anything, and answers the
// batched procedure calls ("/api/trpc/a,b?batch=1", {"0": {"json": input}, ...}) with `procedures`. A
// procedure that throws a `ProcedureError` is answered with the service's error envelope, with its
// status (a batch whose calls fared differently is answered 207). With a `session`, the bridge keeps
// the session's verification as the native one does: "/api/auth/get-session" verifies it while the
// service accepts it, an answer 401 or 403 ends it, and until then every other request is refused with
// "DESKTOP_REMOTE_AUTH_REQUIRED" before it is sent.
import { ProcedureError } from "../src/host/api/procedures";
import { type FakePageApi, type Handler, installFakePageApi } from "./fake-page-api";

/** The native bridge's bound on a request body. */
export const NATIVE_REQUEST_BODY_LIMIT = 33_554_432;

export type Procedure = (input: unknown) => unknown;

export interface BridgedService {
  api: FakePageApi;
  /** The byte length of each request body the command took, in order. */
  bodies: number[];
}

export interface BridgedSession {
  ownerId: string;
  /** Whether the service accepts the session now (a new sign-in makes it accept it again). */
  accepted: () => boolean;
}

interface BridgedRequest {
  request: { path: string; method: string; body?: number[] | null };
}

const bytesOf = (value: unknown) => [...new TextEncoder().encode(JSON.stringify(value))];

/** Installs the fake page API with the service; `handlers` answer the other commands. */
export function installBridgedService(
  procedures: Record<string, Procedure>,
  handlers: Record<string, Handler> = {},
  session?: BridgedSession,
): BridgedService {
  const bodies: number[] = [];
  // The session starts verified, as the page's own get-session left it.
  let verified = true;
  const request = (args: unknown) => {
    const { path, body } = (args as BridgedRequest).request;
    const url = new URL(path, "https://service.test");
    if (session && url.pathname === "/api/auth/get-session") {
      verified = session.accepted();
      const answer = verified ? { user: { id: session.ownerId }, session: {} } : null;
      return { status: 200, headers: [["content-type", "application/json"]], body: bytesOf(answer) };
    }
    if (session && !verified) throw "DESKTOP_REMOTE_AUTH_REQUIRED";
    if (body && body.length > NATIVE_REQUEST_BODY_LIMIT) throw "DESKTOP_REQUEST_TOO_LARGE";
    bodies.push(body?.length ?? 0);
    const names = url.pathname.replace(/^\/api\/trpc\//, "").split(",");
    const inputs = JSON.parse(new TextDecoder().decode(new Uint8Array(body ?? []))) as Record<
      string,
      { json: unknown }
    >;
    const statuses: number[] = [];
    const answers = names.map((name, i) => {
      try {
        const procedure = procedures[name];
        if (!procedure) throw new ProcedureError(`no procedure ${name}`, "NOT_FOUND", 404);
        const data = procedure(inputs[String(i)]?.json ?? null);
        statuses.push(200);
        return { result: { data: { json: data } } };
      } catch (error) {
        if (!(error instanceof ProcedureError)) throw error;
        statuses.push(error.status);
        return { error: { json: { message: error.message, data: { code: error.code, httpStatus: error.status } } } };
      }
    });
    const status = statuses.every((each) => each === statuses[0]) ? statuses[0] : 207;
    if (status === 401 || status === 403) verified = false;
    return { status, headers: [["content-type", "application/json"]], body: bytesOf(answers) };
  };
  const api = installFakePageApi({
    desktop_get_app_offline: () => ({ enabled: false, available: false }),
    desktop_http_request: request,
    ...handlers,
  });
  return { api, bodies };
}
