// The planner's other pages, as minimal as the desktop layer allows: list views by list and kind,
// history, a plain calendar, and placeholders. Loaded on demand.
import { useCallback, useMemo } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { INBOX_LIST_ID, useLists } from "../../host/store/lists";
import type { LocalThing, ThingKind, ThingQuery } from "../../host/store/local-things";
import { ThingList, useLocalThings, useThingQuery } from "./things";

export function ListPage({ listId }: { listId: string }) {
  const text = useMessages().nav;
  const lists = useLists();
  const list = lists.find((entry) => entry.id === listId);
  const inbox = listId === INBOX_LIST_ID || listId === "";
  const childKey = lists
    .filter((entry) => entry.parentId === listId)
    .map((entry) => entry.id)
    .join("\n");
  const filter = useMemo(() => {
    const children = new Set(childKey ? childKey.split("\n") : []);
    return (thing: LocalThing) =>
      inbox ? thing.listId === null : thing.listId === listId || children.has(thing.listId ?? "");
  }, [inbox, listId, childKey]);
  // A list's rows and its children's are one range each of the list index; the inbox (no list) is
  // not in the index and is read whole.
  const index = useMemo(() => {
    if (inbox) return undefined;
    const ids = [listId, ...(childKey ? childKey.split("\n") : [])];
    return { name: "byList", ranges: () => ids.map((id) => IDBKeyRange.only(id)) };
  }, [inbox, listId, childKey]);
  return (
    <ThingList
      title={inbox ? text.inbox : (list?.name ?? listId)}
      queryKey={inbox ? "inbox" : `list:${listId}:${childKey}`}
      filter={filter}
      index={index}
      defaults={{ listId: inbox ? null : listId }}
    />
  );
}

export function KindPage({ kind }: { kind: ThingKind }) {
  const text = useMessages().nav;
  const filter = useCallback((thing: LocalThing) => thing.kind === kind, [kind]);
  const title = kind === "note" ? text.notes : kind === "event" ? text.events : text.tasks;
  return <ThingList title={title} queryKey={`kind:${kind}`} filter={filter} defaults={{ kind }} />;
}

export function HistoryPage() {
  const text = useMessages();
  const filter = useCallback((thing: LocalThing) => thing.completedAt !== null, []);
  return (
    <>
      <ThingList title={text.nav.history} queryKey="done" filter={filter} />
      <p className="hint">{text.things.historyPlaceholder}</p>
    </>
  );
}

export function PlanPage() {
  const text = useMessages();
  return (
    <section className="page">
      <h1>{text.nav.plan}</h1>
      <p className="hint">{text.things.planPlaceholder}</p>
    </section>
  );
}

const DATED: ThingQuery = {
  key: "dated",
  match: (thing) => thing.doAt !== null,
  index: { name: "byDoAt", ranges: () => [null] },
};

export function CalendarPage({ view }: { view: string }) {
  const text = useMessages().nav;
  useThingQuery(DATED);
  const things = useLocalThings().filter((thing) => thing.doAt !== null);
  const days = [...new Set(things.map((thing) => thing.doAt!.slice(0, 10)))].sort();
  return (
    <section className={`page calendar calendar-${view}`}>
      <h1>{text.calendar}</h1>
      {days.map((day) => (
        <div key={day} className="calendar-day">
          <h3>{day}</h3>
          <ul>
            {things
              .filter((thing) => thing.doAt!.startsWith(day))
              .map((thing) => (
                <li key={thing.id}>{thing.title}</li>
              ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

export function AgentPage() {
  const text = useMessages();
  return (
    <section className="page">
      <h1>{text.nav.agent}</h1>
      <p className="hint">{text.things.agentPlaceholder}</p>
    </section>
  );
}
