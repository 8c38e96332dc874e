// The calendar-flows provider the list-like pages sit in: what a page needs to open the calendar's
// flows (scheduling a thing from a list). Minimal: it carries nothing yet.
import { createContext, type ReactNode } from "react";

const CalendarFlows = createContext<null>(null);

export function CalendarFlowsProvider({ children }: { children: ReactNode }) {
  return <CalendarFlows.Provider value={null}>{children}</CalendarFlows.Provider>;
}
