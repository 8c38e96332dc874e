// The quick-add window's page. A stand-in until the window pages land: an input that creates a task
// for today in the local store.
import { type FormEvent, useState } from "react";
import { useMessages } from "../host/i18n/i18n";
import { useAppSession } from "../host/session/app-session-provider";
import { getLocalThingsStore } from "../host/store/local-things";
import { todayDate } from "../host/views/things";

export function QuickAddClient() {
  const text = useMessages().things;
  const owner = useAppSession().data?.user.id ?? null;
  const [draft, setDraft] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!owner || !draft.trim()) return;
    getLocalThingsStore().create(owner, { title: draft.trim(), doAt: todayDate() });
    setDraft("");
  };
  return (
    <form className="quick-add" data-page="quick-add" onSubmit={submit}>
      <input autoFocus placeholder={text.addPlaceholder} value={draft} onChange={(event) => setDraft(event.target.value)} />
    </form>
  );
}
