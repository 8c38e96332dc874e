// The tray panel's page. A stand-in until the window pages land: today's tasks, dense.
import { useCallback } from "react";
import { useMessages } from "../host/i18n/i18n";
import type { LocalThing } from "../host/store/local-things";
import { ThingList, todayDate } from "../host/views/things";

export function TrayClient() {
  const text = useMessages().nav;
  const today = todayDate();
  const filter = useCallback((thing: LocalThing) => thing.kind === "task" && thing.doAt !== null && thing.doAt.slice(0, 10) <= today, [today]);
  return (
    <div className="tray-panel" data-page="tray">
      <ThingList title={text.tasks} filter={filter} defaults={{ doAt: today }} dense />
    </div>
  );
}
