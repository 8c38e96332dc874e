// The planner's application layout: a sidebar of the routes and the lists and folders, an account
// menu (with the place of the update badge), and the page. It starts the local database's sync for
// the signed-in owner.
import { type FormEvent, type ReactNode, useEffect, useState } from "react";
import type { LocalSession } from "../bootstrap";
import { Link } from "../link";
import { UpdateBadge } from "../update/update-badge";
import { usePathname } from "../navigation";
import { getAuthClient, type SessionData } from "../auth/auth-client";
import { useMessages } from "../../host/i18n/i18n";
import { AppSessionProvider, useAppSession } from "../session/app-session-provider";
import { createList, useLists } from "../../host/store/lists";
import { startSyncBootstrap, stopSyncBootstrap } from "../sync/sync-bootstrap";
import { failureReason, toast } from "../../host/ui/toaster";
import {
  closeSettingsDialog,
  openSettingsDialog,
  SettingsDialog,
  useSettingsDialogRequest,
} from "../views/settings-dialog";
import { DesktopAppIntentsBridge } from "../intents/app-intents-bridge";
import { BackgroundAttachmentUploads } from "../transfer/attachment-view";
import { LazyReminderNotificationsBootstrap } from "../reminders/lazy-bootstrap";
import { OfflineBanner } from "../offline-banner";

/** Starts the sync bootstrap once a user is signed in. */
export function SyncStarter({ immediate = false }: { immediate?: boolean }) {
  const owner = useAppSession().data?.user.id ?? null;
  useEffect(() => {
    if (!owner) return;
    const runner = startSyncBootstrap(owner, { immediate });
    // The sync lives as long as the window's application: when the landing page replaces it (or the
    // owner changes), the runs, the push channel's watchdog and its reopen timers stop with it.
    return () => stopSyncBootstrap(runner);
  }, [owner, immediate]);
  return null;
}

function NavLink({ href, children }: { href: string; children: ReactNode }) {
  const pathname = usePathname();
  const active = pathname === href || pathname.startsWith(`${href}/`);
  return (
    <Link href={href} className={`nav-link${active ? " active" : ""}`} aria-current={active ? "page" : undefined}>
      {children}
    </Link>
  );
}

function ListsSection() {
  const text = useMessages();
  const lists = useLists();
  const [name, setName] = useState("");
  const add = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) return;
    createList(trimmed, "list", null).then(
      () => setName(""),
      (error: unknown) => toast.error(text.toast.failed, failureReason(error)),
    );
  };
  const folders = lists.filter((list) => list.kind === "folder");
  return (
    <div className="sidebar-section">
      <h2>{text.nav.lists}</h2>
      <NavLink href="/list/inbox">{text.nav.inbox}</NavLink>
      {folders.map((folder) => (
        <div key={folder.id} className="sidebar-folder">
          <NavLink href={`/list/${encodeURIComponent(folder.id)}`}>{folder.name}</NavLink>
          {lists
            .filter((list) => list.parentId === folder.id)
            .map((list) => (
              <NavLink key={list.id} href={`/list/${encodeURIComponent(list.id)}`}>
                {list.name}
              </NavLink>
            ))}
        </div>
      ))}
      {lists
        .filter((list) => list.kind === "list" && list.parentId === null)
        .map((list) => (
          <NavLink key={list.id} href={`/list/${encodeURIComponent(list.id)}`}>
            {list.name}
          </NavLink>
        ))}
      <form onSubmit={add} className="new-list">
        <input
          aria-label={text.things.newList}
          placeholder={text.things.newList}
          value={name}
          onChange={(event) => setName(event.target.value)}
        />
      </form>
    </div>
  );
}

function AccountMenu({ onSettings }: { onSettings: () => void }) {
  const text = useMessages();
  const session = useAppSession();
  const user = session.data?.user;
  const signOut = () => {
    getAuthClient()
      .signOut()
      .catch((error: unknown) => toast.error(text.toast.failed, failureReason(error)));
  };
  return (
    <div className="account-menu">
      <div className="account-name" title={user?.email ?? undefined}>
        {user?.name ?? user?.email ?? ""}
      </div>
      {/* The update manager shows its badge here. */}
      <span className="update-badge-slot" data-update-badge="">
        <UpdateBadge />
      </span>
      <button type="button" className="button small" onClick={onSettings}>
        {text.nav.settings}
      </button>
      <button type="button" className="button small" onClick={signOut}>
        {text.auth.signOut}
      </button>
    </div>
  );
}

export function AppClientLayout({
  localSession,
  initialSession = null,
  children,
}: {
  localSession: LocalSession | null;
  initialSession?: SessionData | null;
  children: ReactNode;
}) {
  const text = useMessages().nav;
  const settings = useSettingsDialogRequest();
  return (
    <AppSessionProvider localSession={localSession} initialSession={initialSession}>
      <SyncStarter />
      <div className="app-layout">
        <aside className="sidebar">
          <div className="brand">Korvane</div>
          <nav aria-label="main">
            <NavLink href="/today">{text.today}</NavLink>
            <NavLink href="/tasks">{text.tasks}</NavLink>
            <NavLink href="/notes">{text.notes}</NavLink>
            <NavLink href="/events">{text.events}</NavLink>
            <NavLink href="/calendar">{text.calendar}</NavLink>
            <NavLink href="/plan">{text.plan}</NavLink>
            <NavLink href="/history">{text.history}</NavLink>
            <NavLink href="/agent">{text.agent}</NavLink>
            <NavLink href="/goals">{text.goals}</NavLink>
          </nav>
          <ListsSection />
          <AccountMenu onSettings={() => openSettingsDialog()} />
        </aside>
        <main className="content">
          <OfflineBanner />
          {children}
        </main>
      </div>
      <SettingsDialog key={settings.serial} open={settings.open} tab={settings.tab} onClose={closeSettingsDialog} />
      <LazyReminderNotificationsBootstrap />
      <DesktopAppIntentsBridge />
      <BackgroundAttachmentUploads />
    </AppSessionProvider>
  );
}
