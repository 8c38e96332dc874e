// The quick-add page's draft stash: what was typed but not saved, kept in the page's memory across
// hides of the window (the page itself lives on while the window is hidden), and handed back only to
// the account it was typed under.

/** The account a draft belongs to. */
export interface DraftAccount {
  /** The session's user id (null before the session has loaded). */
  userId: string | null;
  /** The stored owner of the local data ("korvane-local-kvthings:owner"). */
  ownerId: string | null;
  /** Whether the signed-in marker ("korvane-authenticated" = "1") was set. */
  signedIn: boolean;
}

interface StashEntry {
  draft: string;
  token: number;
  account: DraftAccount;
}

const STASH_NAME = "desktop-window";

export class QuickAddDraftStash {
  private readonly entries = new Map<string, StashEntry>();

  /** Keeps `draft` for `token` typed under `account`; an empty draft removes the entry. */
  store(token: number, account: DraftAccount, draft: string): void {
    if (draft === "") this.entries.delete(STASH_NAME);
    else this.entries.set(STASH_NAME, { draft, token, account: { ...account } });
  }

  /**
   * The stored draft when `account` may have it: the same session user and owner, and not gone from
   * signed in to signed out. Otherwise the entry is dropped and nothing is handed out.
   */
  take(account: DraftAccount): string | null {
    const entry = this.entries.get(STASH_NAME);
    if (!entry) return null;
    const same =
      entry.account.userId === account.userId &&
      entry.account.ownerId === account.ownerId &&
      !(entry.account.signedIn && !account.signedIn);
    if (!same) {
      this.entries.delete(STASH_NAME);
      return null;
    }
    return entry.draft;
  }

  /** Removes the entry only when it belongs to `token`. */
  removeForToken(token: number): void {
    if (this.entries.get(STASH_NAME)?.token === token) this.entries.delete(STASH_NAME);
  }

  remove(): void {
    this.entries.delete(STASH_NAME);
  }

  clear(): void {
    this.entries.clear();
  }

  peek(): { draft: string; token: number } | null {
    const entry = this.entries.get(STASH_NAME);
    return entry ? { draft: entry.draft, token: entry.token } : null;
  }
}
