// The today page: things whose do time is today or earlier.
import { useCallback, useMemo } from "react";
import { useMessages } from "../../host/i18n/i18n";
import type { LocalThing } from "../../host/store/local-things";
import { dueByIndex, ThingList, todayDate } from "./things";

export interface TodayPageProps {
  layout: "grid" | "list";
  showQuote: boolean;
  fixedCardHeight: boolean;
}

export function TodayPage({ layout }: TodayPageProps) {
  const text = useMessages().nav;
  const today = todayDate();
  const filter = useCallback((thing: LocalThing) => thing.doAt !== null && thing.doAt.slice(0, 10) <= today, [today]);
  const index = useMemo(() => dueByIndex(today), [today]);
  return (
    <div className={`today today-${layout}`}>
      <ThingList
        title={text.today}
        queryKey={`due:${today}`}
        filter={filter}
        index={index}
        defaults={{ doAt: today }}
        autoFocus
      />
    </div>
  );
}
