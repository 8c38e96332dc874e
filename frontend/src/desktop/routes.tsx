// The main window's routes: one table, read top to bottom against the window's path, from which the
// matcher, the renderer, the router's path parameters and its prefetch all come. Everything but the
// today page loads on demand.
import { type ReactNode, useEffect } from "react";
import { useMessages } from "../host/i18n/i18n";
import type { Messages } from "../host/i18n/messages-zh";
import { dynamic } from "./dynamic";
import { getRouter, type PathParams, registerRouteTable, usePathname, useSearchParams } from "./navigation";
import { CalendarFlowsProvider } from "./views/calendar-flows";
import { TodayPage } from "./views/today";

export type RouteMatch =
  | { page: "redirect"; to: string }
  | { page: "list"; listId: string }
  | { page: "calendar"; view: string }
  | { page: "today" }
  | { page: "plan" }
  | { page: "kind"; kind: "note" | "event" | "task" }
  | { page: "history" }
  | { page: "settings" }
  | { page: "agent" }
  | { page: "goals" }
  | { page: "redeem" }
  | { page: "unknown"; path: string };

export const CALENDAR_VIEWS = ["month", "week", "day", "agenda"];

interface RouteContext {
  query: URLSearchParams;
  text: Messages;
  toToday: () => void;
}

interface Route {
  /** The path this route answers exactly or, with `param`, the prefix whose rest the route reads. */
  path: string;
  /** The path parameter that the rest after the prefix is (percent-decoded when `decoded`). */
  param?: { name: keyof PathParams; decoded: boolean };
  /** The match for the rest after the prefix ("" for an exact path), or null when it is not this page. */
  match: (rest: string) => RouteMatch | null;
  /** The code the page loads on demand: `prefetch` loads it ahead (for paths below too with `below`). */
  load?: () => Promise<unknown>;
  below?: boolean;
  render: (match: RouteMatch, context: RouteContext) => ReactNode;
}

/** A row of the table whose render gets the match of its own page. */
function route<M extends RouteMatch>(
  row: Omit<Route, "match" | "render"> & {
    match: (rest: string) => M | null;
    render: (match: M, context: RouteContext) => ReactNode;
  },
): Route {
  // `render` is only ever given what this row's `match` answered.
  return { ...row, render: (match, context) => row.render(match as M, context) };
}

function redirect(path: string, to: string): Route {
  return route({ path, match: () => ({ page: "redirect", to }), render: (match) => <DesktopRedirect to={match.to} /> });
}

function Loading() {
  return <p role="status">{useMessages().routes.loading}</p>;
}

const loadPages = () => import("./views/pages");
const loadSettings = () => import("./views/settings-dialog");
const loadRedeem = () => import("./views/redeem-dialog");

const ListPage = dynamic(() => loadPages().then((m) => m.ListPage));
const CalendarPage = dynamic(() => loadPages().then((m) => m.CalendarPage));
const PlanPage = dynamic(() => loadPages().then((m) => m.PlanPage));
const KindPage = dynamic(() => loadPages().then((m) => m.KindPage));
const HistoryPage = dynamic(() => loadPages().then((m) => m.HistoryPage));
const AgentPage = dynamic(() => loadPages().then((m) => m.AgentPage), { loading: Loading });
const SettingsDialog = dynamic(() => loadSettings().then((m) => m.SettingsDialog));
const RedeemDialog = dynamic(() => loadRedeem().then((m) => m.RedeemDialog));

function Centred({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="page centred">
      <h1>{title}</h1>
      {children}
    </section>
  );
}

const flows = (page: ReactNode) => <CalendarFlowsProvider>{page}</CalendarFlowsProvider>;

// Read top to bottom; the first row whose path answers and whose match is not null wins.
const ROUTES: readonly Route[] = [
  redirect("/", "/today"),
  redirect("/index.html", "/today"),
  redirect("/list", "/list/inbox"),
  redirect("/calendar", "/calendar/month"),
  route({
    path: "/list/",
    // The page gets the rest as written; the router's `listId` parameter is its decoded form.
    param: { name: "listId", decoded: true },
    match: (listId) => ({ page: "list", listId }),
    load: loadPages,
    render: ({ listId }) => flows(<ListPage listId={listId} />),
  }),
  route({
    path: "/calendar/",
    param: { name: "view", decoded: false },
    match: (view) => (CALENDAR_VIEWS.includes(view) ? { page: "calendar", view } : null),
    load: loadPages,
    render: ({ view }) => <CalendarPage view={view} />,
  }),
  route({
    path: "/today",
    match: () => ({ page: "today" }),
    render: () => <TodayPage layout="grid" showQuote fixedCardHeight={false} />,
  }),
  route({ path: "/plan", match: () => ({ page: "plan" }), load: loadPages, render: () => flows(<PlanPage />) }),
  route({
    path: "/notes",
    match: () => ({ page: "kind", kind: "note" }),
    load: loadPages,
    render: ({ kind }) => flows(<KindPage kind={kind} />),
  }),
  route({
    path: "/events",
    match: () => ({ page: "kind", kind: "event" }),
    load: loadPages,
    render: ({ kind }) => flows(<KindPage kind={kind} />),
  }),
  route({
    path: "/history",
    match: () => ({ page: "history" }),
    load: loadPages,
    render: () => flows(<HistoryPage />),
  }),
  route({
    path: "/settings",
    match: () => ({ page: "settings" }),
    load: loadSettings,
    render: (_match, { text, toToday }) => (
      <Centred title={text.routes.settingsTitle}>
        <SettingsDialog open onClose={toToday} />
      </Centred>
    ),
  }),
  route({
    path: "/agent",
    match: () => ({ page: "agent" }),
    load: loadPages,
    below: true,
    render: () => <AgentPage />,
  }),
  route({
    path: "/tasks",
    match: () => ({ page: "kind", kind: "task" }),
    load: loadPages,
    render: ({ kind }) => flows(<KindPage kind={kind} />),
  }),
  route({
    path: "/goals",
    match: () => ({ page: "goals" }),
    render: (_match, { text }) => (
      <Centred title={text.routes.goalsTitle}>
        <p>{text.routes.inDevelopment}</p>
      </Centred>
    ),
  }),
  route({
    path: "/redeem",
    match: () => ({ page: "redeem" }),
    load: loadRedeem,
    render: (_match, { text, query, toToday }) => (
      <Centred title={text.routes.redeemTitle}>
        <RedeemDialog code={query.get("code") ?? ""} onClose={toToday} />
      </Centred>
    ),
  }),
];

/** The rest of `path` after the row's prefix ("" when it is the row's exact path), or null. */
function restOf(row: Route, path: string): string | null {
  if (row.param) return path.startsWith(row.path) ? path.slice(row.path.length) : null;
  return path === row.path ? "" : null;
}

function resolve(path: string): { route: Route | null; match: RouteMatch } {
  for (const row of ROUTES) {
    const rest = restOf(row, path);
    const match = rest === null ? null : row.match(rest);
    if (match) return { route: row, match };
  }
  return { route: null, match: { page: "unknown", path } };
}

export function matchDesktopRoute(path: string): RouteMatch {
  return resolve(path).match;
}

/** The router's path parameters: the rest after the first prefix row that the path begins with. */
export function pathParams(path: string): PathParams {
  for (const row of ROUTES) {
    const rest = restOf(row, path);
    if (!row.param || rest === null) continue;
    if (!row.param.decoded) return { [row.param.name]: rest };
    try {
      return { [row.param.name]: decodeURIComponent(rest) };
    } catch {
      return { [row.param.name]: rest }; // not valid percent-encoding: passed on as written
    }
  }
  return {};
}

/** Loads ahead the code of the page at `path` (a redirect's target's; a row's with `below`, under it). */
function prefetch(path: string): void {
  const resolved = resolve(path);
  const match = resolved.match;
  let row = resolved.route;
  if (match.page === "redirect") row = resolve(match.to).route;
  else if (match.page === "unknown")
    row = ROUTES.find((entry) => entry.below && path.startsWith(`${entry.path}/`)) ?? null;
  row?.load?.().catch(() => {
    // Only a head start: opening the page loads it again and shows that failure.
  });
}

registerRouteTable({ pathParams, prefetch });

/** Replaces the current history entry with `to` once after it renders; renders nothing. */
export function DesktopRedirect({ to }: { to: string }) {
  useEffect(() => {
    getRouter().replace(to);
  }, [to]);
  return null;
}

export function DesktopRoutes() {
  const path = usePathname();
  const query = useSearchParams();
  const text = useMessages();
  const { route: row, match } = resolve(path);
  if (row) return row.render(match, { query, text, toToday: () => getRouter().push("/today") });
  return (
    <div role="alert" className="alert">
      {text.routes.notConnected}
      {path}
    </div>
  );
}
