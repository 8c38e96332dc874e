// A well-formed local thing for tests: a task of "owner-1" titled by its id, due on 2020-01-01, with
// `fields` over it.
import type { LocalThing } from "../src/host/store/local-things";

export function localThing(id: string, fields: Partial<LocalThing> = {}): LocalThing {
  return {
    id,
    ownerId: "owner-1",
    kind: "task",
    role: null,
    source: null,
    title: id,
    note: "",
    attachments: [],
    listId: null,
    tags: [],
    doAt: "2020-01-01",
    reminderRules: [],
    completedAt: null,
    position: 1,
    createdAt: "2026-05-01T08:00:00.000Z",
    updatedAt: "2026-05-01T08:00:00.000Z",
    revision: 1,
    ...fields,
  };
}
