// The desktop options of the pages' authentication client: on a page of the app's own origin its
// requests may only go through the desktop fetch (a trusted transport the runtime registers), and its
// base URL is a sentinel origin that no request can reach, so nothing falls back to another transport.
import { isLocalAppUrl } from "./runtime-state";

/** Under the reserved top-level domain "invalid": never resolvable. */
export const DESKTOP_AUTH_SENTINEL_ORIGIN = "https://auth.korvane-desktop.invalid";
const SENTINEL_HOST = new URL(DESKTOP_AUTH_SENTINEL_ORIGIN).host;

export type FetchFunction = typeof fetch;

export interface AuthClientOptions {
  baseURL?: string;
  fetchOptions: { baseURL?: string; customFetchImpl: FetchFunction };
}

const trusted = new WeakSet<FetchFunction>();

/** Trusts `fetchFn` as the authentication client's transport; answers the function that removes it. */
export function registerDesktopAuthTransport(fetchFn: FetchFunction): () => void {
  trusted.add(fetchFn);
  return () => {
    trusted.delete(fetchFn);
  };
}

function requestUrl(input: RequestInfo | URL): URL | null {
  // Anything but a Request of this realm becomes its text, as fetch itself makes it.
  // eslint-disable-next-line @typescript-eslint/no-base-to-string
  const text = typeof Request !== "undefined" && input instanceof Request ? input.url : String(input);
  try {
    return new URL(text);
  } catch {
    return null; // a relative URL: the desktop fetch resolves it against the API origin
  }
}

/** The authentication client's fetch on desktop pages: the trusted transport or nothing. */
export const guardedDesktopAuthFetch: FetchFunction = async (input, init) => {
  const current = globalThis.fetch;
  if (!trusted.has(current)) throw new Error("DESKTOP_AUTH_TRANSPORT_UNAVAILABLE");
  if (requestUrl(input)?.host === SENTINEL_HOST) throw new Error("DESKTOP_AUTH_SENTINEL_DENIED");
  return current(input, init);
};

function onLocalAppPage(): boolean {
  if (typeof location === "undefined") return false;
  try {
    return isLocalAppUrl(new URL(location.href));
  } catch {
    return false;
  }
}

/** The options the pages' authentication client is made with. */
export function getDesktopAuthClientOptions(): AuthClientOptions {
  if (onLocalAppPage()) {
    return {
      baseURL: DESKTOP_AUTH_SENTINEL_ORIGIN,
      fetchOptions: { baseURL: "/api/auth", customFetchImpl: guardedDesktopAuthFetch },
    };
  }
  return { fetchOptions: { customFetchImpl: (input, init) => globalThis.fetch(input, init) } };
}
