// @vitest-environment node
// The migration target page's driver against a stand-in of the native target commands that serves a
// run exported by the library from a real (fake-indexeddb) source account.
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it, vi } from "vitest";
import { eventually } from "../../test/eventually";
import { MemoryStorage } from "../../test/memory-storage";
import { openLocalDatabase, requestResult } from "../host/store/schema";
import type { Invoke, InvokeOptions } from "../native/commands";
import { exportChunks, exportManifest, migrationDatabase, readSource, transactionSettled } from "./database";
import { FAILURE_LINE, TARGET_TEXTS, languageOf, pageLanguage, runTargetPage } from "./target";

const OWNER = "owner-1";
const RUN = "00112233445566778899aabbccddeeff";

interface Staged {
  manifest: Uint8Array;
  descriptor: { size: number; sha256: string };
  files: Map<number, Uint8Array>;
}

async function stagedRun(migrationLocale?: string): Promise<Staged> {
  const factory = new IDBFactory();
  const storage = new MemoryStorage();
  storage.setItem("korvane-local-kvthings:owner", OWNER);
  storage.setItem("theme", "dark");
  const db = await openLocalDatabase(factory);
  const tx = db.transaction(["localThings", "localThingAttachmentBlobs"], "readwrite");
  tx.objectStore("localThings").put({ id: "t1", ownerId: OWNER, title: "Migrated", tags: new Set(["x"]) });
  tx.objectStore("localThingAttachmentBlobs").put({
    storageKey: "k",
    data: new Blob([new Uint8Array(300_000).fill(7)]),
  });
  await transactionSettled(tx);
  db.close();
  const snapshot = await readSource(factory, storage, OWNER, { databaseVersion: 180, tables: [] });
  const files = new Map<number, Uint8Array>();
  const manifest = await exportChunks(snapshot, async ({ fileId, offset, bytes }) => {
    const old = files.get(fileId) ?? new Uint8Array();
    const grown = new Uint8Array(offset + bytes.length);
    grown.set(old);
    grown.set(bytes, offset);
    files.set(fileId, grown);
  });
  if (migrationLocale) manifest.migrationLocale = migrationLocale;
  const parts: Uint8Array[] = [];
  const descriptor = await exportManifest(manifest, async ({ bytes }) => void parts.push(bytes.slice()));
  const whole = new Uint8Array(descriptor.size);
  let at = 0;
  for (const part of parts) whole.set(part, (at += part.length) - part.length);
  return { manifest: whole, descriptor, files };
}

/** The native target commands as far as the page sees them: a run, its phase and its staged files. */
class FakeNative {
  calls: { command: string; args: Record<string, unknown>; options?: unknown }[] = [];
  phase: string;
  canVerify: boolean;
  refuse = new Map<string, unknown>();

  constructor(
    private staged: Staged,
    phase = "staged",
    canVerify = false,
  ) {
    this.phase = phase;
    this.canVerify = canVerify;
  }

  invoke = (async (command: string, args: unknown, options?: InvokeOptions) => {
    this.calls.push({ command, args: args as Record<string, unknown>, options });
    if (this.refuse.has(command)) throw this.refuse.get(command);
    const a = args as { offset: number; length: number; fileId: number };
    switch (command) {
      case "desktop_migration_target_context":
        return { runId: RUN, phase: this.phase, canVerify: this.canVerify };
      case "desktop_migration_read_manifest":
        return this.staged.descriptor;
      case "desktop_migration_read_manifest_chunk": {
        const piece = this.staged.manifest.subarray(a.offset, a.offset + a.length);
        const into = options!.into!;
        into.set(piece);
        return into;
      }
      case "desktop_migration_read_chunk":
        return this.staged.files.get(a.fileId)!.slice(a.offset, a.offset + a.length);
      case "desktop_migration_imported":
        this.phase = "imported";
        return null;
      case "desktop_migration_verified":
        this.phase = "verified";
        return null;
      case "desktop_migration_restart":
        // Never answers: the process ends.
        return new Promise(() => undefined);
      default:
        throw `Command ${command} not found`;
    }
  }) as unknown as Invoke;

  commands(): string[] {
    return this.calls.map((call) => call.command).filter((command) => !command.endsWith("_chunk"));
  }
}

function fakeDocument(cookie = "") {
  const shown: string[] = [];
  const status = {
    shown,
    get textContent() {
      return shown.at(-1) ?? "";
    },
    set textContent(text: string) {
      shown.push(text);
    },
  };
  return {
    cookie,
    title: "",
    documentElement: { lang: "" },
    getElementById: (id: string) => (id === "status" ? status : null),
    status,
  };
}

interface PageOptions {
  invoke?: Invoke | undefined;
  storage?: MemoryStorage;
  factory?: IDBFactory;
  cookie?: string;
  language?: unknown;
}

/** Runs one pass; a pass that ends in a restart never settles, so it is raced against the calls. */
async function pass(options: PageOptions, until?: () => boolean) {
  const doc = fakeDocument(options.cookie);
  const console = { error: vi.fn() };
  const storage = options.storage ?? new MemoryStorage();
  const factory = options.factory ?? new IDBFactory();
  const done = runTargetPage({
    invoke: options.invoke,
    library: migrationDatabase,
    indexedDB: factory,
    localStorage: storage,
    document: doc as unknown as Document,
    language: options.language ?? "zh-CN",
    console,
  });
  if (until) await eventually(() => expect(until()).toBe(true));
  else await done;
  return { doc, console, storage, factory, status: () => doc.status.textContent, shown: doc.status.shown };
}

const restarted = (native: FakeNative) => () =>
  native.calls.some((call) => call.command === "desktop_migration_restart");

describe("the page language", () => {
  it.each([
    [undefined, "zh-CN"],
    ["", "zh-CN"],
    [7, "zh-CN"],
    ["zh-TW", "zh-CN"],
    ["ZH-Hant", "zh-CN"],
    ["en-US", "en"],
    ["fr", "en"],
  ])("%s gives %s", (value, language) => expect(languageOf(value)).toBe(language));

  it("takes the saved setting, else the cookie, else the browser", () => {
    const storage = new MemoryStorage();
    storage.setItem("korvane-calendar-settings", JSON.stringify({ locale: "en-US" }));
    expect(pageLanguage(storage, "korvane-locale=zh-TW", "zh")).toBe("en");
    storage.setItem("korvane-calendar-settings", "not json");
    expect(pageLanguage(storage, "a=1; korvane-locale=zh-TW", "en")).toBe("zh-CN");
    storage.setItem("korvane-calendar-settings", JSON.stringify({ other: 1 }));
    expect(pageLanguage(storage, "korvane-locale=en%2DGB", "zh")).toBe("en");
    // A cookie that does not decode is ignored.
    expect(pageLanguage(storage, "korvane-locale=%E0%A4%A", "en")).toBe("en");
    expect(pageLanguage(storage, "", "fr-FR")).toBe("en");
    expect(pageLanguage(storage, "", undefined)).toBe("zh-CN");
  });
});

describe("the driver", () => {
  it("without the page API shows nativeUnavailable in the language of storage, cookie or browser", async () => {
    for (const [options, language] of [
      [{ language: "en-US" }, "en"],
      [{ cookie: "korvane-locale=zh-TW", language: "en" }, "zh-CN"],
    ] as const) {
      const page = await pass({ ...options, invoke: undefined });
      expect(page.status()).toBe(TARGET_TEXTS[language].nativeUnavailable);
      expect(page.doc.documentElement.lang).toBe(language);
      expect(page.doc.title).toBe(TARGET_TEXTS[language].title);
      expect(page.console.error.mock.calls).toEqual([[FAILURE_LINE]]);
    }
  });

  it("restores a staged run, reports it imported and restarts; after the restart verifies and activates", async () => {
    const staged = await stagedRun();
    const native = new FakeNative(staged);
    const factory = new IDBFactory();
    const storage = new MemoryStorage();
    // A stray permitted key of the target does not stop the run.
    storage.setItem("korvane-sidebar:active-list-id:v1", "old");
    let page = await pass({ invoke: native.invoke, factory, storage }, restarted(native));
    expect(native.commands()).toEqual([
      "desktop_migration_target_context",
      "desktop_migration_read_manifest",
      "desktop_migration_imported",
      "desktop_migration_restart",
    ]);
    const zh = TARGET_TEXTS["zh-CN"];
    expect(page.shown).toEqual([zh.checking, zh.savingTarget, zh.restartingTarget]);
    expect(zh.savingTarget).toBe("正在保存本机任务与文件…");
    expect(page.doc.documentElement.lang).toBe("zh-CN");
    expect(page.console.error).not.toHaveBeenCalled();
    const chunkReads = native.calls.filter((call) => call.command === "desktop_migration_read_chunk");
    expect(chunkReads.map((call) => [call.args.offset, call.args.length])).toEqual([
      [0, 262_144],
      [262_144, 37_856],
    ]);
    expect(chunkReads[0].args.runId).toBe(RUN);
    expect(chunkReads[0].options).toEqual({ bytes: true });
    expect(storage.getItem("korvane-desktop-migration:run")).toBe(RUN);
    expect(storage.getItem("korvane-sidebar:active-list-id:v1")).toBeNull();
    const db = await openLocalDatabase(factory);
    expect(await requestResult(db.transaction("localThings").objectStore("localThings").getAll())).toEqual([
      { id: "t1", ownerId: OWNER, title: "Migrated", tags: new Set(["x"]) },
    ]);
    db.close();

    // The same process again: not yet verifiable, so only a restart, IndexedDB and storage untouched.
    native.calls = [];
    const before = storage.entries();
    page = await pass({ invoke: native.invoke, factory, storage }, restarted(native));
    expect(native.commands()).toEqual([
      "desktop_migration_target_context",
      "desktop_migration_read_manifest",
      "desktop_migration_restart",
    ]);
    expect(page.shown).toEqual([zh.checking, zh.restartingToVerify]);
    expect(storage.entries()).toEqual(before);

    // After the restart: verify, the activation marker before the confirmation, restart.
    native.calls = [];
    native.canVerify = true;
    let markerAtConfirmation: string | null = null;
    const confirm = native.invoke;
    native.invoke = async (command, args, options) => {
      if (command === "desktop_migration_verified")
        markerAtConfirmation = storage.getItem("korvane-desktop-migration:activated");
      return confirm(command, args, options);
    };
    page = await pass({ invoke: native.invoke, factory, storage }, restarted(native));
    expect(native.commands()).toEqual([
      "desktop_migration_target_context",
      "desktop_migration_read_manifest",
      "desktop_migration_verified",
      "desktop_migration_restart",
    ]);
    expect(markerAtConfirmation).toBe(RUN);
    expect(page.shown).toEqual([zh.checking, zh.verifyingTarget, zh.restartingTarget]);
    expect(native.phase).toBe("verified");
  });

  it.each([
    ["the text true", "true"],
    ["the number 1", 1],
    ["an object", {}],
  ])("an imported run with canVerify %s is not verified: only true lets the page verify", async (_name, canVerify) => {
    const native = new FakeNative(await stagedRun(), "imported", canVerify as unknown as boolean);
    const page = await pass({ invoke: native.invoke }, restarted(native));
    expect(native.commands()).toEqual([
      "desktop_migration_target_context",
      "desktop_migration_read_manifest",
      "desktop_migration_restart",
    ]);
    expect(page.shown).toEqual([TARGET_TEXTS["zh-CN"].checking, TARGET_TEXTS["zh-CN"].restartingToVerify]);
    expect(page.storage.getItem("korvane-desktop-migration:activated")).toBeNull();
  });

  it("takes the manifest's language and removes it before restoring", async () => {
    const native = new FakeNative(await stagedRun("en"));
    const storage = new MemoryStorage();
    storage.setItem("korvane-calendar-settings", JSON.stringify({ locale: "zh-CN" }));
    const page = await pass({ invoke: native.invoke, storage }, restarted(native));
    // The read-back compares the whole manifest: it passed, so the key was gone.
    expect(native.commands()).toContain("desktop_migration_imported");
    expect(page.doc.documentElement.lang).toBe("en");
    expect(page.doc.title).toBe("Korvane upgrade preparation");
    const en = TARGET_TEXTS.en;
    expect(page.shown).toEqual([en.checking, en.savingTarget, en.restartingTarget]);
    expect(en.checking).toBe("Checking existing content on this computer…");
    // After a restart, in English as well.
    native.calls = [];
    native.canVerify = true;
    const again = await pass({ invoke: native.invoke, storage, factory: page.factory }, restarted(native));
    expect(again.shown).toEqual([en.checking, en.verifyingTarget, en.restartingTarget]);
  });

  it.each([
    ["a run still exporting", (n: FakeNative) => (n.phase = "exporting"), ["desktop_migration_target_context"]],
    [
      "a refused piece read during the restore",
      (n: FakeNative) => n.refuse.set("desktop_migration_read_chunk", "MIGRATION_CHUNK_INVALID"),
      ["desktop_migration_target_context", "desktop_migration_read_manifest"],
    ],
    [
      "a native refusal whose text is the page's own code",
      (n: FakeNative) => n.refuse.set("desktop_migration_imported", "MIGRATION_NATIVE_UNAVAILABLE"),
      ["desktop_migration_target_context", "desktop_migration_read_manifest", "desktop_migration_imported"],
    ],
    [
      "a refused restart",
      (n: FakeNative) => n.refuse.set("desktop_migration_restart", "MIGRATION_PHASE_INVALID"),
      [
        "desktop_migration_target_context",
        "desktop_migration_read_manifest",
        "desktop_migration_imported",
        "desktop_migration_restart",
      ],
    ],
  ])("shows targetFailed and one console line for %s", async (_, arrange, commands) => {
    const native = new FakeNative(await stagedRun());
    arrange(native);
    const page = await pass({ invoke: native.invoke, language: "en-GB" });
    expect(native.commands()).toEqual(commands);
    expect(page.status()).toBe(TARGET_TEXTS.en.targetFailed);
    expect(page.doc.documentElement.lang).toBe("en");
    expect(page.doc.title).toBe(TARGET_TEXTS.en.title);
    expect(page.console.error.mock.calls).toEqual([[FAILURE_LINE]]);
  });

  it("keeps the activation marker when the confirmation is refused, and confirms on the next load", async () => {
    const staged = await stagedRun();
    const factory = new IDBFactory();
    const storage = new MemoryStorage();
    const native = new FakeNative(staged);
    await pass({ invoke: native.invoke, factory, storage }, restarted(native));
    native.canVerify = true;
    native.refuse.set("desktop_migration_verified", "MIGRATION_WRITE_FAILED");
    native.calls = [];
    const page = await pass({ invoke: native.invoke, factory, storage });
    expect(page.status()).toBe(TARGET_TEXTS["zh-CN"].targetFailed);
    expect(storage.getItem("korvane-desktop-migration:activated")).toBe(RUN);
    native.refuse.clear();
    native.calls = [];
    await pass({ invoke: native.invoke, factory, storage }, restarted(native));
    expect(native.commands()).toContain("desktop_migration_verified");
    // The marker blocks a new restore of the run.
    native.phase = "staged";
    native.calls = [];
    expect((await pass({ invoke: native.invoke, factory, storage })).status()).toBe(TARGET_TEXTS["zh-CN"].targetFailed);
  });

  it("fails verification of a target that does not hold the run", async () => {
    const native = new FakeNative(await stagedRun(), "imported", true);
    const storage = new MemoryStorage();
    storage.setItem("korvane-local-kvthings:owner", OWNER);
    const factory = new IDBFactory();
    (await openLocalDatabase(factory)).close();
    const page = await pass({ invoke: native.invoke, factory, storage });
    expect(native.commands()).not.toContain("desktop_migration_verified");
    expect(storage.getItem("korvane-desktop-migration:activated")).toBeNull();
    expect(page.status()).toBe(TARGET_TEXTS["zh-CN"].targetFailed);
  });
});
