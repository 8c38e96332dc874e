// A whole migration as the two pages carry it out, across the program's restarts: the source page
// begins a run, sends its blobs and manifest, stages and restarts; the target page reads everything
// back, marks it imported and restarts; the next start verifies, and the local entry's bootstrap then
// answers for the migrated owner.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "command_fixture.h"
#include "desktop/local_qualification.h"
#include "desktop/startup_phase.h"
#include "korvane-headless/driver.h"
#include "migration/local_qualification.h"
#include "session/http_state.h"
#include "session/offline_bootstrap.h"
#include "session/sync_subscriptions.h"

namespace korvane::migration::testing {
namespace {

class MigrationEndToEndTest : public MigrationCommandTest {
protected:
    void SetUp() override {
        // Every start carries what the local entry needs after the migration: the bridge, the sync
        // state, the qualification store and the bootstrap command.
        m_extend = [](fw::Builder& builder, commands::CommandTable& table) {
            session::register_offline_bootstrap_command(table);
            builder.manage(std::make_unique<session::DesktopHttpState>(session::SessionServices{}));
            builder.manage(std::make_unique<session::DesktopSyncState>());
            desktop::register_local_qualification(builder, local_qualification_store());
        };
        MigrationCommandTest::SetUp();
    }

    // Restarts the program the way the restart commands do: the call stays unanswered, the restart is
    // recorded, and the next start runs on the same folders.
    void restart_through(const char* label, const char* command, const std::string& run) {
        auto answer = m_harness->invoke(label, std::nullopt, command, Json{{"runId", run}}.dump());
        ASSERT_TRUE(m_harness->wait_for_exit().has_value());
        EXPECT_EQ(backend().restarts().size(), 1u);
        EXPECT_EQ(headless::wait_for(answer)->kind, headless::Answer::Kind::Unanswered);
        start();
    }
};

TEST_F(MigrationEndToEndTest, DataCrossesFromTheServicePageToTheAppsOwnPage) {
    const std::vector<Bytes> blobs = {Bytes{}, pattern_bytes(1, 1), pattern_bytes(262'144, 2),
                                      pattern_bytes(262'145, 3), pattern_bytes(3 * 1024 * 1024, 4)};

    // The source side, in a cold start that may fall back.
    allow_fallback();
    open_source();
    const std::string run = begin();
    for (std::size_t id = 0; id < blobs.size(); ++id) {
        headless::Answer sent = send_blob(run, static_cast<std::uint32_t>(id), blobs[id]);
        ASSERT_TRUE(sent.ok()) << id << ": " << sent.error_text();
    }
    const std::string manifest = manifest_text(kOwner, blobs);
    ASSERT_TRUE(send_manifest(run, manifest).ok());
    headless::Answer staged = stage(run, descriptor_of(manifest));
    ASSERT_TRUE(staged.ok()) << staged.error_text();
    restart_through(kSource, "desktop_migration_source_restart", run);

    // The target side, on the app's own page.
    open_target();
    headless::Answer context = target("desktop_migration_target_context");
    ASSERT_TRUE(context.ok()) << context.error_text();
    EXPECT_EQ(context.value(), (Json{{"runId", run}, {"phase", "staged"}, {"canVerify", false}}));
    const Json descriptor = target("desktop_migration_read_manifest", Json{{"runId", run}}).value();
    EXPECT_EQ(descriptor, descriptor_of(manifest));

    std::string loaded;
    const std::uint64_t size = descriptor["size"].get<std::uint64_t>();
    for (std::uint64_t offset = 0; offset < size; offset += kChunkLimit) {
        const std::uint64_t length = std::min<std::uint64_t>(kChunkLimit, size - offset);
        headless::Answer chunk = target("desktop_migration_read_manifest_chunk",
                                        Json{{"runId", run}, {"offset", offset}, {"length", length}});
        ASSERT_TRUE(chunk.ok()) << chunk.error_text();
        const Bytes bytes = chunk.value().get<Bytes>();
        loaded.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(sha256_hex(loaded), descriptor["sha256"]);

    const Json parsed = Json::parse(loaded);
    ASSERT_EQ(parsed["blobs"].size(), blobs.size());
    for (const Json& blob : parsed["blobs"]) {
        const std::uint32_t id = blob["id"].get<std::uint32_t>();
        Bytes restored;
        for (const Json& piece : blob["chunks"]) {
            headless::Answer chunk = target(
                "desktop_migration_read_chunk",
                Json{{"runId", run}, {"fileId", id}, {"offset", piece["offset"]}, {"length", piece["size"]}});
            ASSERT_TRUE(chunk.ok()) << id << ": " << chunk.error_text();
            const Bytes bytes = chunk.value().get<Bytes>();
            EXPECT_EQ(hex_of(bytes), piece["sha256"]);
            restored.insert(restored.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(hex_of(restored), hex_of(blobs[id])) << id;
    }

    ASSERT_TRUE(target("desktop_migration_imported", Json{{"runId", run}}).ok());
    EXPECT_EQ(target("desktop_migration_verified", Json{{"runId", run}}).error_text(),
              "MIGRATION_RESTART_REQUIRED");
    restart_through(kTarget, "desktop_migration_restart", run);

    open_target();
    EXPECT_EQ(target("desktop_migration_target_context").value()["canVerify"], true);
    headless::Answer verified = target("desktop_migration_verified", Json{{"runId", run}});
    ASSERT_TRUE(verified.ok()) << verified.error_text();

    const std::string origin = desktop::service_origin(app());
    EXPECT_EQ(read_text(m_root / "activated.json"), R"({"schemaVersion":1,"runId":")" + run + R"("})");
    const Json pending = *pending_file();
    EXPECT_EQ(pending["phase"], "verified");
    EXPECT_EQ(pending["runId"], run);
    EXPECT_EQ(pending["sourceOrigin"], origin);
    EXPECT_TRUE(pending["importedBootId"].is_string());
    EXPECT_EQ(read_text(m_root / "qualification.json"),
              valid_qualification(kOwner, origin, session_of(kOwner), run).dump());
    // The source side is closed for good on this host.
    open_source();
    EXPECT_EQ(begin_answer().error_text(), "MIGRATION_REQUIRES_COLD_START");

    // The local entry now binds the migrated owner.
    ASSERT_TRUE(app().get_webview_window(kTarget)->destroy().has_value());
    ASSERT_TRUE(
        startup_state()
            .phase.with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; })
            .has_value());
    const Url today = test::url_of(desktop::local_origin() + "/today");
    test::open_test_window(app(), "main", today);
    headless::Answer record = m_harness->call("main", today, "desktop_offline_bootstrap_v1");
    ASSERT_TRUE(record.ok()) << record.error_text();
    EXPECT_EQ(record.value()["ownerId"], kOwner);
    EXPECT_EQ(record.value()["migrationState"], "verified");
    EXPECT_EQ(record.value()["localSession"], session_of(kOwner));
}

// The whole program as the headless driver starts it, carried through its JSON lines the way a script
// carries a run: the assembled command table, the page gate and the shell's set-up are all in the path,
// and every restart is the next start of the program on the same folders.
class ScriptedRun {
public:
    explicit ScriptedRun(const fs::path& home) : m_driver(home) {}

    Result<void> start() { return m_driver.start(); }
    // One request line in, its answer line parsed.
    Json send(const Json& request) { return Json::parse(m_driver.handle(request.dump())); }
    // A call of `command` from the page of `window` (moved to `url` first when given).
    Json call(const char* window, const std::optional<std::string>& url, const std::string& command,
              const Json& args = Json::object()) {
        Json request{{"op", "invoke"}, {"window", window}, {"command", command}, {"args", args}};
        if (url) request["url"] = *url;
        return send(request);
    }
    // A store file's text, or the driver's failure.
    Json store_file(const std::string& name) {
        return send(Json{{"op", "read"}, {"folder", "data"}, {"path", "desktop-offline/" + name}});
    }

private:
    tools::Driver m_driver;
};

// The resolved value of an answer line (null and a failed test otherwise).
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.contains("ok") ? answer["ok"] : Json();
}

std::vector<std::string> window_labels(const Json& answer) {
    std::vector<std::string> labels;
    for (const Json& window : ok_of(answer))
        labels.push_back(window["label"].get<std::string>());
    return labels;
}

// Sends `bytes` in pieces of at most one chunk as the source page does: each piece with its offset and
// SHA-256, the bytes as a JSON array of integers. The first refusal is answered.
Json send_pieces(ScriptedRun& script, const std::string& command, Json fields, const Bytes& bytes,
                 const std::string& page) {
    std::size_t offset = 0;
    do {
        const std::size_t size = std::min<std::size_t>(kChunkLimit, bytes.size() - offset);
        const Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        fields["offset"] = offset;
        fields["bytes"] = piece;
        fields["sha256"] = hex_of(piece);
        Json answer = script.call(kSource, page, command, fields);
        if (answer != Json{{"ok", nullptr}}) return answer;
        offset += size;
    } while (offset < bytes.size());
    return Json{{"ok", nullptr}};
}

// Reads `size` bytes back from the target page in pieces of at most one chunk; `fields` name the file.
Bytes read_pieces(ScriptedRun& script, const std::string& command, Json fields, std::uint64_t size,
                  const std::string& page) {
    Bytes all;
    std::uint64_t offset = 0;
    do {
        const std::uint64_t length = std::min<std::uint64_t>(kChunkLimit, size - offset);
        fields["offset"] = offset;
        fields["length"] = length;
        const Json answer = script.call(kTarget, page, command, fields);
        const Json bytes = ok_of(answer);
        if (!bytes.is_array() || bytes.size() != length) {
            ADD_FAILURE() << command << " at " << offset << ": " << answer.dump().substr(0, 400);
            return all;
        }
        for (const Json& value : bytes)
            all.push_back(value.get<std::uint8_t>());
        offset += length;
    } while (offset < size);
    return all;
}

// `manifest` with strings that hold lone surrogates, as the source page's JSON.stringify writes them
// (escaped) for a record and a local-storage value: the target page's JSON.parse reads them back.
std::string with_lone_surrogates(std::string manifest) {
    const std::string records = R"("records":[])";
    manifest.replace(manifest.find(records), records.size(),
                     R"("records":[{"key":["value","note\ud800"],"value":["value","\udc00 \ud83d\ude00"]}])");
    const std::string storage = R"({"korvane-local-kvthings:owner":)";
    manifest.replace(manifest.find(storage), storage.size(),
                     R"({"korvane-draft":"\udbff",)" + storage.substr(1));
    return manifest;
}

TEST(MigrationThroughTheDriverTest, AWholeRunCarriedByAScriptAcrossTheProgramsRestarts) {
    test::TempFolder home("korvane-migration-script");
    ScriptedRun script(home.path());
    ASSERT_TRUE(script.start().has_value());

    // The service origin as the program itself answers it, from the main window of a plain start.
    const Json environment = ok_of(script.call("main", std::nullopt, "desktop_get_environment"));
    const std::string origin = environment["effectiveUrl"].get<std::string>();
    const std::string source_page = origin + "/desktop-migration";
    const std::string target_page = desktop::local_origin() + "/migration-target.html";

    // A plain start refuses the source side: the main window is open.
    const Json refused = script.call(kSource, source_page, "desktop_migration_begin",
                                     Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}});
    EXPECT_EQ(refused, (Json{{"error", "MIGRATION_REQUIRES_COLD_START"}}));
    ASSERT_EQ(script.send(Json{{"op", "close"}, {"window", kSource}}), (Json{{"ok", nullptr}}));

    // The cold start: the control page in place of the ordinary windows.
    ASSERT_EQ(script.send(Json{{"op", "cold_start"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(window_labels(script.send(Json{{"op", "windows"}})),
              std::vector<std::string>{"offline-migration-control"});

    const std::vector<Bytes> blobs = {Bytes{}, pattern_bytes(1, 1), pattern_bytes(262'144, 2),
                                      pattern_bytes(262'145, 3), pattern_bytes(3 * 1024 * 1024, 4)};
    const Json begun = script.call(kSource, source_page, "desktop_migration_begin",
                                   Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}});
    const std::string run = ok_of(begun).get<std::string>();
    ASSERT_EQ(run.size(), 32u) << begun.dump();
    for (std::size_t id = 0; id < blobs.size(); ++id) {
        EXPECT_EQ(send_pieces(script, "desktop_migration_append", Json{{"runId", run}, {"fileId", id}},
                              blobs[id], source_page),
                  (Json{{"ok", nullptr}}))
            << id;
    }
    const std::string manifest = with_lone_surrogates(manifest_text(kOwner, blobs));
    ASSERT_EQ(send_pieces(script, "desktop_migration_append_manifest", Json{{"runId", run}},
                          Bytes(manifest.begin(), manifest.end()), source_page),
              (Json{{"ok", nullptr}}));
    // The control page shows the source's progress.
    EXPECT_EQ(
        ok_of(script.call("offline-migration-control", std::nullopt, "desktop_migration_status"))["message"],
        kManifestSavedStatus);
    const Json descriptor{{"size", manifest.size()}, {"sha256", sha256_hex(manifest)}};
    ASSERT_EQ(script.call(kSource, source_page, "desktop_migration_stage",
                          Json{{"runId", run}, {"descriptor", descriptor}}),
              (Json{{"ok", nullptr}}));

    // The source restart never answers: the program goes, and the script brings the next start up.
    EXPECT_EQ(script.call(kSource, source_page, "desktop_migration_source_restart", Json{{"runId", run}}),
              (Json{{"fail", "the call was not answered"}}));
    ASSERT_EQ(script.send(Json{{"op", "restart"}, {"cold_start", true}}),
              (Json{{"ok", Json{{"restartRequested", true}}}}));
    EXPECT_EQ(Json::parse(ok_of(script.store_file("pending.json")).get<std::string>())["phase"], "staged");

    // The target side reads everything back from the app's own page.
    EXPECT_EQ(ok_of(script.call(kTarget, target_page, "desktop_migration_target_context")),
              (Json{{"runId", run}, {"phase", "staged"}, {"canVerify", false}}));
    EXPECT_EQ(
        ok_of(script.call(kTarget, target_page, "desktop_migration_read_manifest", Json{{"runId", run}})),
        descriptor);
    const Bytes loaded = read_pieces(script, "desktop_migration_read_manifest_chunk", Json{{"runId", run}},
                                     manifest.size(), target_page);
    ASSERT_EQ(hex_of(loaded), descriptor["sha256"]);
    EXPECT_EQ(std::string(loaded.begin(), loaded.end()), manifest);
    // The blob entries are those of the manifest without the surrogates (which this reader refuses).
    const Json parsed = Json::parse(manifest_text(kOwner, blobs));
    ASSERT_EQ(parsed["blobs"].size(), blobs.size());
    for (const Json& blob : parsed["blobs"]) {
        const std::uint32_t id = blob["id"].get<std::uint32_t>();
        const Bytes restored =
            read_pieces(script, "desktop_migration_read_chunk", Json{{"runId", run}, {"fileId", id}},
                        blob["size"].get<std::uint64_t>(), target_page);
        EXPECT_EQ(hex_of(restored), hex_of(blobs[id])) << id;
    }
    EXPECT_EQ(script.call(kTarget, target_page, "desktop_migration_imported", Json{{"runId", run}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(script.call(kTarget, target_page, "desktop_migration_verified", Json{{"runId", run}}),
              (Json{{"error", "MIGRATION_RESTART_REQUIRED"}}));
    EXPECT_EQ(script.call(kTarget, target_page, "desktop_migration_restart", Json{{"runId", run}}),
              (Json{{"fail", "the call was not answered"}}));
    ASSERT_EQ(script.send(Json{{"op", "restart"}, {"cold_start", true}}),
              (Json{{"ok", Json{{"restartRequested", true}}}}));

    // The next start verifies.
    EXPECT_EQ(ok_of(script.call(kTarget, target_page, "desktop_migration_target_context"))["canVerify"],
              true);
    ASSERT_EQ(script.call(kTarget, target_page, "desktop_migration_verified", Json{{"runId", run}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(ok_of(script.store_file("activated.json")), R"({"schemaVersion":1,"runId":")" + run + R"("})");
    const Json pending = Json::parse(ok_of(script.store_file("pending.json")).get<std::string>());
    EXPECT_EQ(pending["phase"], "verified");
    EXPECT_EQ(pending["runId"], run);
    EXPECT_EQ(pending["ownerId"], kOwner);
    EXPECT_EQ(pending["sourceOrigin"], origin);
    EXPECT_TRUE(pending["importedBootId"].is_string());
    EXPECT_EQ(ok_of(script.store_file("qualification.json")),
              R"({"schemaVersion":1,"revoked":false,"ownerId":"user-1","sourceOrigin":")" + origin +
                  R"(","localSession":{"user":{"id":"user-1","email":"someone@korvane.example"},)"
                  R"("session":{"userId":"user-1","expiresAt":"2027-01-01T00:00:00.000Z"}},"runId":")" +
                  run + R"("})");
    // This host has been migrated: the source side refuses a new run even in a cold start.
    EXPECT_EQ(script.call(kSource, source_page, "desktop_migration_begin",
                          Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}}),
              (Json{{"error", "MIGRATION_TARGET_ALREADY_ACTIVE"}}));

    // A plain start in local entry: the bootstrap answers for the migrated owner.
    ASSERT_EQ(script.send(Json{{"op", "restart"}}), (Json{{"ok", Json{{"restartRequested", false}}}}));
    ASSERT_EQ(script.send(Json{{"op", "phase"}, {"phase", "local_entry"}}), (Json{{"ok", nullptr}}));
    const Json record =
        ok_of(script.call("main", desktop::local_origin() + "/today", "desktop_offline_bootstrap_v1"));
    EXPECT_EQ(record["ownerId"], kOwner);
    EXPECT_EQ(record["migrationState"], "verified");
    EXPECT_EQ(record["hostQualified"], true);
    EXPECT_EQ(record["apiOrigin"], origin);
    EXPECT_EQ(record["localSession"], session_of(kOwner));
}

}  // namespace
}  // namespace korvane::migration::testing
