// The router shims of the desktop single-page application: history-based navigation that stays in
// the page, a location store bound to "popstate" and "korvane:desktop-route", and the router
// provider with its path, query and path-parameter hooks.
import { createContext, type ReactNode, useContext, useMemo, useSyncExternalStore } from "react";

export const DESKTOP_ROUTE_EVENT = "korvane:desktop-route";

export interface NavigateOptions {
  scroll?: boolean;
}

export interface DesktopRouter {
  push(href: string, options?: NavigateOptions): void;
  replace(href: string, options?: NavigateOptions): void;
  back(): void;
  forward(): void;
  refresh(): void;
  prefetch(href: string): void;
}

let historyPatched = false;

/** Wraps pushState and replaceState (once) so each call is announced with "korvane:desktop-route". */
export function patchHistory(): void {
  if (historyPatched || typeof window === "undefined") return;
  historyPatched = true;
  // Each is called with `apply` on the history object, as the page would have called it.
  // eslint-disable-next-line @typescript-eslint/unbound-method
  const { pushState, replaceState } = window.history;
  window.history.pushState = function (...args: Parameters<History["pushState"]>) {
    pushState.apply(this, args);
    window.dispatchEvent(new Event(DESKTOP_ROUTE_EVENT));
  };
  window.history.replaceState = function (...args: Parameters<History["replaceState"]>) {
    replaceState.apply(this, args);
    window.dispatchEvent(new Event(DESKTOP_ROUTE_EVENT));
  };
}

export function subscribeLocation(listener: () => void): () => void {
  patchHistory();
  window.addEventListener("popstate", listener);
  window.addEventListener(DESKTOP_ROUTE_EVENT, listener);
  return () => {
    window.removeEventListener("popstate", listener);
    window.removeEventListener(DESKTOP_ROUTE_EVENT, listener);
  };
}

const locationHref = () => window.location.href;

const SPA_SCHEMES = new Set(["http:", "https:", "korvane:"]);

/** The page's own origin, compared by scheme, host and port (the local scheme's origin is opaque). */
export function sameOrigin(a: URL, b: URL): boolean {
  return a.protocol === b.protocol && a.host === b.host;
}

// Targets that would run script or show a document made by the caller in the app's own window.
const REFUSED_SCHEMES = new Set(["javascript:", "data:"]);

function navigate(href: string, mode: "push" | "replace", options?: NavigateOptions): void {
  const current = new URL(window.location.href);
  const target = new URL(href, current);
  if (REFUSED_SCHEMES.has(target.protocol)) {
    console.warn(`[desktop-router] navigation to a ${target.protocol} URL refused`);
    return;
  }
  if (!sameOrigin(target, current) || !SPA_SCHEMES.has(target.protocol)) {
    window.location.assign(target.href);
    return;
  }
  if (mode === "push") window.history.pushState(null, "", target.href);
  else window.history.replaceState(null, "", target.href);
  if (options?.scroll !== false) window.scrollTo?.(0, 0);
}

export type PathParams = { listId?: string; view?: string };

/** What the router reads from the main window's route table (src/desktop/routes.tsx registers it). */
export interface RouteTable {
  /** The path parameters of a path. */
  pathParams(path: string): PathParams;
  /** Loads ahead the code of the page at a path; load failures are ignored. */
  prefetch(path: string): void;
}

let routeTable: RouteTable | null = null;

export function registerRouteTable(table: RouteTable): void {
  routeTable = table;
}

const router: DesktopRouter = {
  push: (href, options) => navigate(href, "push", options),
  replace: (href, options) => navigate(href, "replace", options),
  back: () => window.history.back(),
  forward: () => window.history.forward(),
  refresh: () => window.dispatchEvent(new Event(DESKTOP_ROUTE_EVENT)),
  prefetch: (href) => {
    try {
      routeTable?.prefetch(new URL(href, window.location.href).pathname);
    } catch {
      // An unparsable target has nothing to load.
    }
  },
};

export function useRouter(): DesktopRouter {
  return router;
}

export function getRouter(): DesktopRouter {
  return router;
}

interface RouterValue {
  pathname: string;
  searchParams: URLSearchParams;
  params: PathParams;
}

const RouterContext = createContext<RouterValue | null>(null);

export function DesktopRouterProvider({ children }: { children: ReactNode }) {
  const href = useSyncExternalStore(subscribeLocation, locationHref, locationHref);
  const value = useMemo(() => {
    const url = new URL(href);
    return {
      pathname: url.pathname,
      searchParams: url.searchParams,
      params: routeTable?.pathParams(url.pathname) ?? {},
    };
  }, [href]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function usePathname(): string {
  return useContext(RouterContext)?.pathname ?? "/";
}

export function useSearchParams(): URLSearchParams {
  return useContext(RouterContext)?.searchParams ?? new URLSearchParams();
}

export function useParams(): PathParams {
  return useContext(RouterContext)?.params ?? {};
}
