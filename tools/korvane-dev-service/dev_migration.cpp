#include "dev_migration.h"

namespace korvane::devservice {
namespace {

// Blobs and the manifest travel as the service's page sends them: chunks of at most 262,144 bytes as
// JSON arrays of integers, each with its SHA-256, one chunk at a time; the manifest's chunk lists
// record what was sent.
constexpr const char* kSourceScript = R"JS(
(async () => {
  const api = window.__KORVANE__;
  const CHUNK = 262144;
  const status = document.getElementById("status");
  const show = (line) => {
    const li = document.createElement("li");
    li.textContent = line;
    document.getElementById("answers").appendChild(li);
  };
  const report = (body) => fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
                                              body: JSON.stringify(Object.assign({ page: "migration-source" }, body)) });
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const sha256 = async (bytes) => hex(await crypto.subtle.digest("SHA-256", bytes));
  class StepError extends Error {
    constructor(step, error) { super(step + ": " + error); this.step = step; this.error = error; }
  }
  const call = async (command, args) => {
    try { return await api.invoke(command, args); }
    catch (e) { throw new StepError(command, String(e)); }
  };

  // The fixture account.
  const ownerId = korvaneOwner;
  const localSession = { user: { id: ownerId, name: "Dev Owner" },
                         session: { id: "dev-session-1", userId: ownerId } };
  const blobSpecs = [
    { size: 0, type: "text/plain" },
    { size: 1, type: "" },  // a byte buffer: no media type
    { size: CHUNK, type: "image/png" },
    { size: CHUNK + 1, type: "application/pdf" },
    { size: 3 * 1024 * 1024, type: "application/octet-stream" },
  ];
  const blobBytes = (id, size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131 + id * 17 + (i >>> 9)) & 255;
    return bytes;
  };
  const v = (value) => ["value", value];
  const object = (entries) => ["object", entries];
  const records = {
    calendars: [{ key: v("cal-1"), value: object([["id", v("cal-1")], ["name", v("Personal")]]) }],
    events: [{ key: v("ev-1"), value: object([["id", v("ev-1")], ["title", v("Stand-up")],
                                              ["start", ["date", "2026-12-14T09:00:00.000Z"]]]) }],
    localThings: [{ key: v("thing-1"), value: object([
      ["id", v("thing-1")], ["title", v("Buy milk · 买牛奶")], ["done", v(false)],
      ["tags", ["set", [v("home"), v("errand")]]], ["due", ["undefined"]]]) }],
    localThingAttachmentBlobs: blobSpecs.map((spec, id) => ({
      key: v("att-" + id),
      value: object([["id", v("att-" + id)], ["thingId", v("thing-1")],
                     ["data", spec.type === "" ? ["bytes", id, "Uint8Array"] : ["blob", id, spec.size, spec.type]]]),
    })),
    sessions: [{ key: v("dev-session-1"), value: object([["id", v("dev-session-1")], ["userId", v(ownerId)]]) }],
    messages: [{ key: v(1), value: object([["id", v(1)], ["text", v("hello")]]) }],
  };
  const tableNames = ["events", "calendars", "localThings", "localThingAttachmentBlobs", "localThingsSyncMeta",
    "noteConflictCopies", "localThingsSyncBase", "localThingLifecycleOps", "localThingArchives",
    "localSyncAccountMeta", "localAccountSwitchStash", "localAttachmentDeletions", "agentCreateApplied",
    "sessions", "messages"].sort();
  const tables = tableNames.map((name) => {
    const table = { name, keyPath: "id", autoIncrement: name === "messages", indexes: [], records: records[name] || [] };
    if (table.autoIncrement) table.nextKey = 2;
    return table;
  });

  let runId = null;
  try {
    if (!api) throw new StepError("page", "window.__KORVANE__ is missing");
    await call("desktop_migration_source_progress", { failed: false });
    runId = await call("desktop_migration_begin", { ownerId, localSession });
    show("run " + runId);

    // exportChunks: every blob, at least one chunk each (a blob of 0 bytes sends one empty chunk).
    const blobs = [];
    const sent = [];
    for (let id = 0; id < blobSpecs.length; id++) {
      const bytes = blobBytes(id, blobSpecs[id].size);
      const chunks = [];
      for (let offset = 0; offset < Math.max(1, bytes.length); offset += CHUNK) {
        const piece = bytes.subarray(offset, offset + CHUNK);
        const digest = await sha256(piece);
        await call("desktop_migration_append",
                   { runId, fileId: id, offset, bytes: Array.from(piece), sha256: digest });
        chunks.push({ offset, size: piece.length, sha256: digest });
      }
      blobs.push({ id, size: bytes.length, type: blobSpecs[id].type, chunks });
      sent.push({ id, size: bytes.length, sha256: await sha256(bytes) });
      show("blob " + id + ": " + bytes.length + " bytes in " + chunks.length + " chunks");
    }

    // exportManifest.
    const manifest = { schemaVersion: 1, databaseVersion: 180, ownerId, tables,
                       localStorage: { "korvane-local-kvthings:owner": ownerId, theme: "light" }, blobs };
    const text = new TextEncoder().encode(JSON.stringify(manifest));
    for (let offset = 0; offset < text.length; offset += CHUNK) {
      const piece = text.subarray(offset, offset + CHUNK);
      await call("desktop_migration_append_manifest",
                 { runId, offset, bytes: Array.from(piece), sha256: await sha256(piece) });
    }
    const descriptor = { size: text.length, sha256: await sha256(text) };
    show("manifest: " + text.length + " bytes");

    await call("desktop_migration_stage", { runId, descriptor });
    status.textContent = "staged; restarting";
    await report({ ok: true, runId, ownerId, localSession, blobs: sent, descriptor, tables: tableNames });
    // Never answers: the program starts again, on the target side.
    await call("desktop_migration_source_restart", { runId });
  } catch (e) {
    const failure = e instanceof StepError ? { step: e.step, error: e.error } : { step: "page", error: String(e) };
    show("failed: " + JSON.stringify(failure));
    status.textContent = "failed";
    if (api) await api.invoke("desktop_migration_source_progress", { failed: true }).catch(() => {});
    await report({ ok: false, runId, failure });
  }
})();
)JS";

}  // namespace

std::string migration_source_page() {
    return std::string(
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Migration source</title>"
               "<style>body{font-family:sans-serif;margin:2em}li{font-family:monospace;margin:.3em 0}"
               "</style></head><body><h1>Migration source</h1><p id=\"status\">exporting</p>"
               "<ul id=\"answers\"></ul><script>const korvaneOwner = \"") +
           kMigrationFixtureOwner + "\";\n" + kSourceScript + "</script></body></html>";
}

}  // namespace korvane::devservice
