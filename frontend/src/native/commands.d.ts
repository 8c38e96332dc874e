// Generated from the native command table by tools/command-signatures; do not edit.
// Regenerate with scripts/gen-command-signatures (a test fails while this file differs).
//
// The native commands that this build registers, as pages invoke them through the page API
// (docs/page-api.md): each command's arguments and the value its promise resolves with. A
// refused call rejects with a string. An optional argument may be left out or given as null.
// A command not listed here is answered "Command {name} not found".

/** A channel the page creates with the page API's `new Channel()` and passes inside args. */
export interface Channel {
  onmessage: (message: unknown) => void;
}

export interface Commands {
  /** Runs synchronously. */
  hide_quick_add: {
    args: { session?: number | null };
    answer: null;
  };
  /** Runs synchronously. */
  get_quick_add_session: {
    args: Record<string, never>;
    answer: number | null;
  };
  /** Runs synchronously. */
  get_quick_add_shortcut: {
    args: Record<string, never>;
    answer: string | null;
  };
  /** Runs synchronously. */
  get_tray_shortcut: {
    args: Record<string, never>;
    answer: string | null;
  };
  /** Runs synchronously. */
  set_quick_add_shortcut: {
    args: { shortcut?: string | null };
    answer: null;
  };
  /** Runs synchronously. */
  set_tray_shortcut: {
    args: { shortcut?: string | null };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_get_preferences: {
    args: Record<string, never>;
    answer: { trayVisible: boolean; autostartEnabled: boolean | null; autostartError: string | null; platform: string; developerMode: boolean };
  };
  /** Runs synchronously. */
  desktop_set_autostart: {
    args: { enabled: boolean };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_settings_ready: {
    args: Record<string, never>;
    answer: { tab: string } | null;
  };
  /** Runs synchronously. */
  desktop_get_app_offline: {
    args: Record<string, never>;
    answer: { enabled: boolean; available: boolean };
  };
  /** Runs synchronously. */
  desktop_set_app_offline: {
    args: { enabled: boolean };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_set_tray_visible: {
    args: { visible: boolean };
    answer: { trayVisible: boolean; autostartEnabled: boolean | null; autostartError: string | null; platform: string; developerMode: boolean };
  };
  /** Runs synchronously. */
  desktop_get_environment: {
    args: Record<string, never>;
    answer: { environment: string; localUrl: string; effectiveUrl: string; developerMode: boolean };
  };
  /** Runs as a task. */
  desktop_set_environment: {
    args: { environment: string; localUrl: string };
    answer: null;
  };
  /** Runs as a task. */
  desktop_open_developer_settings: {
    args: Record<string, never>;
    answer: null;
  };
  /** Runs synchronously. */
  desktop_record_boot: {
    args: { event: unknown };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_record_input_focus: {
    args: { event: "pointerdown" | "focusin" | "keydown" | "input"; inputKind: "email" | "password" | "text" | "textarea" | "contenteditable" | "other" };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_identity_status: {
    args: Record<string, never>;
    answer: { locked: boolean; epoch: number };
  };
  /** Runs synchronously. */
  desktop_local_identity_flushed: {
    args: { epoch: number };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_offline_bootstrap_v1: {
    args: Record<string, never>;
    answer: { schemaVersion: 1; ownerId: string; migrationState: "verified"; hostQualified: true; apiOrigin: string; generation: number; localSession: unknown };
  };
  /** Runs synchronously. */
  desktop_migration_status: {
    args: Record<string, never>;
    answer: { message: string; stalled: boolean; canContinue: boolean };
  };
  /** Runs synchronously. */
  desktop_migration_retry: {
    args: Record<string, never>;
    answer: never;
  };
  /** Runs synchronously. */
  desktop_migration_continue_legacy: {
    args: Record<string, never>;
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_source_progress: {
    args: { failed: boolean };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_begin: {
    args: { ownerId: string; localSession: unknown };
    answer: string;
  };
  /** Runs synchronously. */
  desktop_migration_append: {
    args: { runId: string; fileId: number; offset: number; bytes: number[]; sha256: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_append_manifest: {
    args: { runId: string; offset: number; bytes: number[]; sha256: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_stage: {
    args: { runId: string; descriptor: { size: number; sha256: string } };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_source_restart: {
    args: { runId: string };
    answer: never;
  };
  /** Runs synchronously. */
  desktop_migration_target_context: {
    args: Record<string, never>;
    answer: { runId: string; phase: string; canVerify: boolean };
  };
  /** Runs synchronously. */
  desktop_migration_read_manifest: {
    args: { runId: string };
    answer: { size: number; sha256: string };
  };
  /** Runs synchronously. */
  desktop_migration_read_manifest_chunk: {
    args: { runId: string; offset: number; length: number };
    answer: number[];
  };
  /** Runs synchronously. */
  desktop_migration_read_chunk: {
    args: { runId: string; fileId: number; offset: number; length: number };
    answer: number[];
  };
  /** Runs synchronously. */
  desktop_migration_imported: {
    args: { runId: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_verified: {
    args: { runId: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_migration_restart: {
    args: { runId: string };
    answer: never;
  };
  /** Runs as a task. */
  desktop_http_request: {
    args: { request: { requestId: string; generation: number; path: string; method: string; headers: [string, string][]; body?: number[] | null } };
    answer: { status: number; headers: [string, string][]; body: number[] };
  };
  /** Runs synchronously. */
  desktop_http_cancel: {
    args: { requestId: string; generation: number };
    answer: null;
  };
  /** Runs as a task. */
  get_session_cookie_diagnostics: {
    args: Record<string, never>;
    answer: { present: boolean; secure: boolean | null; expiresAt: string | null; storeError: string | null };
  };
  /** Runs as a task. */
  desktop_sync_subscribe: {
    args: { generation: number; subscriptionId: string; channel: Channel };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_sync_unsubscribe: {
    args: { generation: number; subscriptionId: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_open_login: {
    args: Record<string, never>;
    answer: null;
  };
  /** Runs synchronously. */
  desktop_login_context: {
    args: Record<string, never>;
    answer: { authOnly: true; callbackPath: string };
  };
  /** Runs synchronously. */
  desktop_login_pending: {
    args: Record<string, never>;
    answer: { attemptId: number; ownerId: string; reload: boolean } | null;
  };
  /** Runs synchronously. */
  desktop_login_lock: {
    args: { attemptId: number };
    answer: null;
  };
  /** Runs as a task. */
  desktop_login_confirm: {
    args: Record<string, never>;
    answer: { authenticated: boolean };
  };
  /** Runs as a task. */
  desktop_login_commit: {
    args: { attemptId: number; outcome: string };
    answer: null;
  };
  /** Runs as a task. */
  desktop_login_cancel: {
    args: { attemptId: number };
    answer: null;
  };
  /** Runs as a task. */
  desktop_attachment_begin: {
    args: { generation: number; downloadId: string; storageKey: string };
    answer: { contentType: string; expectedSize: number | null };
  };
  /** Runs as a task. */
  desktop_attachment_read: {
    args: { generation: number; downloadId: string };
    answer: { bytes: number[]; done: boolean };
  };
  /** Runs synchronously. */
  desktop_attachment_cancel: {
    args: { generation: number; downloadId: string };
    answer: null;
  };
  /** Runs as a task. */
  desktop_attachment_upload_begin: {
    args: { generation: number; uploadId: string; metadata: { thingId: string; attachmentId: string; fileName: string; contentType: string; size: number } };
    answer: null;
  };
  /** Runs as a task. */
  desktop_attachment_upload_write: {
    args: { generation: number; uploadId: string; offset: number; bytes: number[] };
    answer: null;
  };
  /** Runs as a task. */
  desktop_attachment_upload_finish: {
    args: { generation: number; uploadId: string };
    answer: string;
  };
  /** Runs synchronously. */
  desktop_attachment_upload_cancel: {
    args: { generation: number; uploadId: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_local_attachment_begin: {
    args: { generation: number; name: string; size: number; download: boolean };
    answer: { id: string };
  };
  /** Runs synchronously. */
  desktop_local_attachment_write: {
    args: { generation: number; id: string; offset: number; bytes: number[] };
    answer: null;
  };
  /** Runs as a task. */
  desktop_local_attachment_finish: {
    args: { generation: number; id: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_local_attachment_cancel: {
    args: { generation: number; id: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_intents_ready: {
    args: { ownerId?: string | null; sessionId: string };
    answer: { requestId: string; action: string; payload: unknown; ownerId: string; sessionId: string }[];
  };
  /** Runs synchronously. */
  desktop_intents_pull: {
    args: { ownerId?: string | null; sessionId: string };
    answer: { requestId: string; action: string; payload: unknown; ownerId: string; sessionId: string }[];
  };
  /** Runs synchronously. */
  desktop_intents_resolve: {
    args: { requestId: string; ownerId: string; sessionId: string; result: unknown };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_intents_validate: {
    args: { requestId: string; ownerId: string; sessionId: string };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_intents_unready: {
    args: { sessionId: string };
    answer: null;
  };
  /** Runs as a task. */
  import_apple_calendar: {
    args: { params: { start?: string | null; end?: string | null; days?: number | null; calendarIds?: string[] | null } };
    answer: null;
  };
  /** Runs as a task. */
  desktop_send_notification: {
    args: { id: string; title: string; body: string; thingId?: string | null };
    answer: boolean;
  };
  /** Runs as a task. */
  desktop_notification_permission: {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs as a task. */
  desktop_request_notification_permission: {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  desktop_notification_ready: {
    args: Record<string, never>;
    answer: { token: number; thingId: string } | null;
  };
  /** Runs synchronously. */
  desktop_notification_acknowledge: {
    args: { token: number };
    answer: null;
  };
  /** Runs synchronously. */
  desktop_open_notification_settings: {
    args: Record<string, never>;
    answer: null;
  };
  /** Runs synchronously. */
  ai_handoff_open: {
    args: { url: string };
    answer: null;
  };
  /** Runs synchronously. */
  ai_handoff_install: {
    args: { hooks: string[]; deviceId: string; deviceName: string; deviceKey: string; apiBase: string };
    answer: null;
  };
  /** Runs synchronously. */
  ai_handoff_uninstall: {
    args: { hooks: string[]; removeKey: boolean };
    answer: null;
  };
  /** Runs synchronously. */
  ai_handoff_plan_install: {
    args: { hooks: string[] };
    answer: string[];
  };
  /** Runs synchronously. */
  ai_handoff_local_status: {
    args: Record<string, never>;
    answer: { deviceId: string | null; deviceName: string | null; hooks: { claude: boolean; codex: boolean; workbuddy: boolean } };
  };
  /** Runs synchronously. */
  ai_handoff_device_name: {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  ai_handoff_probe_apps: {
    args: Record<string, never>;
    answer: { claudeApp: boolean; claudeCli: boolean; codex: boolean; workbuddy: boolean };
  };
  /** Runs synchronously. */
  ai_handoff_machine_id: {
    args: Record<string, never>;
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:event|listen": {
    args: { event: string };
    answer: number;
  };
  /** Runs synchronously. */
  "plugin:event|unlisten": {
    args: { event: string };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:event|emit": {
    args: { event: string; payload?: unknown };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:event|emit_to": {
    args: { event: string; target: string | { label: string } | { kind: "Any" }; payload?: unknown };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:window|hide": {
    args: { label?: string | null };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:app|name": {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  "plugin:app|version": {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  "plugin:app|identifier": {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  "plugin:image|size": {
    args: { rid: number };
    answer: { width: number; height: number };
  };
  /** Runs synchronously. */
  "plugin:image|rgba": {
    args: { rid: number };
    answer: number[];
  };
  /** Runs synchronously. */
  "plugin:resources|close": {
    args: { rid: number };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:clipboard-manager|read_text": {
    args: Record<string, never>;
    answer: string;
  };
  /** Runs synchronously. */
  "plugin:clipboard-manager|read_image": {
    args: Record<string, never>;
    answer: number;
  };
  /** Runs synchronously. */
  "plugin:opener|open_url": {
    args: { url: string; with?: string | null };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:opener|reveal_item_in_dir": {
    args: { path?: string; paths?: string[] };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:process|exit": {
    args: { code?: number };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:process|restart": {
    args: Record<string, never>;
    answer: never;
  };
  /** Runs synchronously. */
  "plugin:updater|check": {
    args: Record<string, never>;
    answer: { version: string; currentVersion: string; date: string | null; body?: string; rawJson: Record<string, unknown>; rid: number } | null;
  };
  /** Runs synchronously. */
  "plugin:updater|download": {
    args: { rid: number; onEvent: Channel };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:updater|install": {
    args: { rid: number };
    answer: null;
  };
  /** Runs synchronously. */
  "plugin:updater|download_and_install": {
    args: { rid: number; onEvent: Channel };
    answer: null;
  };
}

export type CommandName = keyof Commands;

/**
 * The page API's third parameter of `invoke`. `bytes`, or `into` (a Uint8Array to fill),
 * asks for the answer's byte arrays as Uint8Arrays (BytesAnswer); with `into` a byte-array
 * answer is a view of its first bytes, or a fresh array when it is too small. `headers` is
 * accepted and not passed on.
 */
export interface InvokeOptions {
  bytes?: boolean;
  into?: Uint8Array;
  headers?: Record<string, string> | Headers;
}

/** The options that ask for byte arrays as Uint8Arrays. */
export type BytesOptions = InvokeOptions & ({ bytes: true } | { into: Uint8Array });

/**
 * An answer as it comes with BytesOptions: a byte array (number[] in these declarations) is
 * a Uint8Array, whether it is the answer or a member of a record (or of a record among its
 * members; never an element of an array); another array there is an empty Uint8Array when
 * it is empty.
 */
export type BytesAnswer<T> = T extends number[]
  ? Uint8Array
  : T extends readonly unknown[]
    ? T | Uint8Array
    : T extends object
      ? { [M in keyof T]: BytesAnswer<T[M]> }
      : T;

/** The page API's `invoke`, typed by the table above. */
export interface Invoke {
  <K extends CommandName>(
    command: K,
    args: Commands[K]["args"],
    options: BytesOptions,
  ): Promise<BytesAnswer<Commands[K]["answer"]>>;
  <K extends CommandName>(
    command: K,
    args: Commands[K]["args"],
    options?: InvokeOptions & { bytes?: false; into?: undefined },
  ): Promise<Commands[K]["answer"]>;
  <K extends CommandName>(
    command: K,
    args: Commands[K]["args"],
    options?: InvokeOptions,
  ): Promise<Commands[K]["answer"] | BytesAnswer<Commands[K]["answer"]>>;
}
