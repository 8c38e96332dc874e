// The quick-add page's behaviour apart from its view: draft tokens, the stash, the baseline of the
// local things, resets on showing and hiding, and the flush-then-hide that ends every add. The view
// (quick-add-client.tsx) renders the snapshot and calls in.
import { todayDate } from "../desktop/views/things";
import { AUTHENTICATED_KEY, OWNER_KEY, TASK_CREATION_PREFERENCES_KEY, readStored } from "../host/store/storage-keys";
import { type DraftAccount, QuickAddDraftStash } from "./quick-add-draft";

export const LOCAL_THING_UPSERT_EVENT = "korvane:local-thing-upsert";
export const QUICK_ADD_SHOWN_EVENT = "quick-add:shown";
export const FLUSH_BEFORE_HIDE_FAILED = "quick-add.flush-before-hide-failed";

export interface QuickAddThing {
  id: string;
}

export interface QuickAddDeps {
  things(): readonly QuickAddThing[];
  flush(): Promise<void>;
  emit(name: string, payload: unknown): Promise<void>;
  getSession(): Promise<number | undefined>;
  hide(session: number | undefined): Promise<void>;
  log(kind: string, detail: unknown): void;
  /** The session's user id now (null before it has loaded). */
  sessionUserId(): string | null;
  today?: () => string;
}

export type QuickAddMode = "simple" | "full";

export interface QuickAddSnapshot {
  token: number;
  draft: string;
  mode: QuickAddMode;
  expanded: boolean;
  /** The default do time of a new task: today (all day), or null when the preference is off. */
  defaultDoAt: string | null;
  /** Counts resets, so the view can refocus its input. */
  resets: number;
}

/** The task-creation preference `defaultScheduleToday` (on unless stored false). */
export function defaultScheduleToday(): boolean {
  try {
    const parsed: unknown = JSON.parse(readStored(TASK_CREATION_PREFERENCES_KEY) ?? "{}");
    if (parsed && typeof parsed === "object" && "defaultScheduleToday" in parsed)
      return (parsed as { defaultScheduleToday: unknown }).defaultScheduleToday !== false;
  } catch {
    // An unreadable preference counts as the default.
  }
  return true;
}

export function currentDraftAccount(userId: string | null): DraftAccount {
  return { userId, ownerId: readStored(OWNER_KEY), signedIn: readStored(AUTHENTICATED_KEY) === "1" };
}

// The draft tokens count across the page, whatever controller asks (first token 1).
let tokenCounter = 0;

export class QuickAddController {
  readonly stash: QuickAddDraftStash;
  private readonly deps: QuickAddDeps;
  private snapshot: QuickAddSnapshot;
  private readonly listeners = new Set<() => void>();
  private committed = new Set<number>();
  private baseline = new Set<string>();
  private account: DraftAccount;
  private shown = false;
  accountChanges = 0;

  constructor(deps: QuickAddDeps, stash: QuickAddDraftStash = new QuickAddDraftStash()) {
    this.deps = deps;
    this.stash = stash;
    this.account = currentDraftAccount(deps.sessionUserId());
    this.snapshot = { token: 0, draft: "", mode: "simple", expanded: false, defaultDoAt: null, resets: 0 };
  }

  getSnapshot = (): QuickAddSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<QuickAddSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  setDraft(draft: string): void {
    this.set({ draft });
  }

  /** Starts over: keeps the typed draft when asked (and not yet saved), then a new token and draft. */
  reset(keepDraft: boolean): void {
    const { token, draft } = this.snapshot;
    if (keepDraft && token > 0 && !this.committed.has(token)) this.stash.store(token, this.account, draft);
    this.baseline = new Set(this.deps.things().map((thing) => thing.id));
    const account = currentDraftAccount(this.deps.sessionUserId());
    const next = ++tokenCounter;
    this.account = account;
    this.set({
      token: next,
      draft: this.stash.take(account) ?? "",
      mode: "simple",
      expanded: false,
      defaultDoAt: defaultScheduleToday() ? (this.deps.today ?? todayDate)() : null,
      resets: this.snapshot.resets + 1,
    });
  }

  /** "quick-add:shown": keeps the draft only when the window was shown and not hidden since. */
  onShown(): void {
    this.reset(this.shown);
    this.shown = true;
  }

  /** The document became hidden (the native side hid the window). */
  onHidden(): void {
    this.shown = false;
    this.reset(true);
  }

  /** Another account: every draft goes. */
  onAccountChange(): void {
    this.stash.clear();
    this.accountChanges += 1;
    this.reset(false);
  }

  /** A storage event of another window: the owner, the signed-in marker or a cleared storage. */
  onStorage(key: string | null): void {
    if (key === null || key === OWNER_KEY || key === AUTHENTICATED_KEY) this.onAccountChange();
  }

  commit(token: number): void {
    if (token === this.snapshot.token) {
      this.committed.add(token);
      this.stash.remove();
    } else {
      this.stash.removeForToken(token);
    }
  }

  /** Shift+Enter: the typed task goes on in the full editor. */
  expand(): void {
    this.commit(this.snapshot.token);
    this.set({ expanded: true, mode: "full" });
  }

  /** The full editor closed with nothing selected while expanded. */
  collapse(): Promise<void> {
    this.set({ expanded: false });
    return this.flushAndHide();
  }

  /** Notes what the current token created, writes it, and hides the window unless a reset came. */
  async flushAndHide(): Promise<void> {
    const token = this.snapshot.token;
    const session = this.deps.getSession();
    const created = this.deps.things().filter((thing) => !this.baseline.has(thing.id));
    for (const thing of created) void this.deps.emit(LOCAL_THING_UPSERT_EVENT, thing);
    const number = await session;
    try {
      await this.deps.flush();
    } catch {
      this.deps.log(FLUSH_BEFORE_HIDE_FAILED, { rows: created.length });
    }
    if (this.snapshot.token === token) await this.deps.hide(number);
  }
}

/** Tests: the page-wide token counter from the start. */
export function resetQuickAddTokensForTesting(): void {
  tokenCounter = 0;
}
