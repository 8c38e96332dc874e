// The main window's routes: the window's path picks the planner's page (tested in this order);
// everything but the today page loads on demand.
import { type ReactNode, useEffect } from "react";
import { useMessages } from "../host/i18n/i18n";
import { CalendarFlowsProvider } from "../host/views/calendar-flows";
import { TodayPage } from "../host/views/today";
import { dynamic } from "./dynamic";
import { getRouter, registerPrefetch, usePathname, useSearchParams } from "./navigation";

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

export function matchDesktopRoute(path: string): RouteMatch {
  if (path === "/" || path === "/index.html") return { page: "redirect", to: "/today" };
  if (path === "/list") return { page: "redirect", to: "/list/inbox" };
  if (path === "/calendar") return { page: "redirect", to: "/calendar/month" };
  if (path.startsWith("/list/")) return { page: "list", listId: path.slice("/list/".length) };
  if (path.startsWith("/calendar/") && CALENDAR_VIEWS.includes(path.slice("/calendar/".length)))
    return { page: "calendar", view: path.slice("/calendar/".length) };
  switch (path) {
    case "/today":
      return { page: "today" };
    case "/plan":
      return { page: "plan" };
    case "/notes":
      return { page: "kind", kind: "note" };
    case "/events":
      return { page: "kind", kind: "event" };
    case "/history":
      return { page: "history" };
    case "/settings":
      return { page: "settings" };
    case "/agent":
      return { page: "agent" };
    case "/tasks":
      return { page: "kind", kind: "task" };
    case "/goals":
      return { page: "goals" };
    case "/redeem":
      return { page: "redeem" };
    default:
      return { page: "unknown", path };
  }
}

function Loading() {
  return <p role="status">{useMessages().routes.loading}</p>;
}

const loadPages = () => import("../host/views/pages");
const loadSettings = () => import("../host/views/settings-dialog");
const loadRedeem = () => import("../host/views/redeem-dialog");
const ListPage = dynamic(() => loadPages().then((m) => m.ListPage));
const CalendarPage = dynamic(() => loadPages().then((m) => m.CalendarPage));
const PlanPage = dynamic(() => loadPages().then((m) => m.PlanPage));
const KindPage = dynamic(() => loadPages().then((m) => m.KindPage));
const HistoryPage = dynamic(() => loadPages().then((m) => m.HistoryPage));
const AgentPage = dynamic(() => loadPages().then((m) => m.AgentPage), { loading: Loading });
const SettingsDialog = dynamic(() => loadSettings().then((m) => m.SettingsDialog));
const RedeemDialog = dynamic(() => loadRedeem().then((m) => m.RedeemDialog));

// What `prefetch` loads ahead, by the target's area.
registerPrefetch((path) => {
  if (
    path === "/agent" ||
    path.startsWith("/agent/") ||
    path === "/list" ||
    path.startsWith("/list/") ||
    path === "/calendar" ||
    CALENDAR_VIEWS.some((view) => path === `/calendar/${view}`)
  )
    loadPages().catch(() => {
      // Only a head start: the page's own load tries again and shows its failure.
    });
});

/** Replaces the current history entry with `to` once after it renders; renders nothing. */
export function DesktopRedirect({ to }: { to: string }) {
  useEffect(() => {
    getRouter().replace(to);
  }, [to]);
  return null;
}

function Centred({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="page centred">
      <h1>{title}</h1>
      {children}
    </section>
  );
}

export function DesktopRoutes() {
  const path = usePathname();
  const query = useSearchParams();
  const text = useMessages();
  const route = matchDesktopRoute(path);
  const toToday = () => getRouter().push("/today");
  const flows = (page: ReactNode) => <CalendarFlowsProvider>{page}</CalendarFlowsProvider>;
  switch (route.page) {
    case "redirect":
      return <DesktopRedirect to={route.to} />;
    case "list":
      return flows(<ListPage listId={route.listId} />);
    case "calendar":
      return <CalendarPage view={route.view} />;
    case "today":
      return <TodayPage layout="grid" showQuote fixedCardHeight={false} />;
    case "plan":
      return flows(<PlanPage />);
    case "kind":
      return flows(<KindPage kind={route.kind} />);
    case "history":
      return flows(<HistoryPage />);
    case "settings":
      return (
        <Centred title={text.routes.settingsTitle}>
          <SettingsDialog open onClose={toToday} />
        </Centred>
      );
    case "agent":
      return <AgentPage />;
    case "goals":
      return (
        <Centred title={text.routes.goalsTitle}>
          <p>{text.routes.inDevelopment}</p>
        </Centred>
      );
    case "redeem":
      return (
        <Centred title={text.routes.redeemTitle}>
          <RedeemDialog code={query.get("code") ?? ""} onClose={toToday} />
        </Centred>
      );
    case "unknown":
      return (
        <div role="alert" className="alert">
          {text.routes.notConnected}
          {route.path}
        </div>
      );
  }
}
