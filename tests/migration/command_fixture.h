// The migration's source and target commands on the headless backend, driven as their pages drive
// them: an application with the migration, start-up and desktop states, the control, source and
// target commands, and private data folders that outlive a restart (start() again builds the next
// start of the program on the same folders). Helpers write the arguments of the pages' calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "cold_start.h"
#include "commands/answer.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "folder_reading.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "migration/migration_app.h"
#include "migration/migration_control_commands.h"
#include "migration/run_state.h"
#include "migration/source_commands.h"
#include "migration/target_commands.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::migration::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kSource = "offline-migration-source";
inline constexpr const char* kTarget = "offline-migration-target";
inline constexpr const char* kOwner = "user-1";

inline const std::vector<std::string>& required_tables() {
    static const std::vector<std::string> names = {"events",
                                                   "calendars",
                                                   "localThings",
                                                   "localThingAttachmentBlobs",
                                                   "localThingsSyncMeta",
                                                   "noteConflictCopies",
                                                   "localThingsSyncBase",
                                                   "localThingLifecycleOps",
                                                   "localThingArchives",
                                                   "localSyncAccountMeta",
                                                   "localAccountSwitchStash",
                                                   "localAttachmentDeletions",
                                                   "agentCreateApplied",
                                                   "sessions",
                                                   "messages"};
    return names;
}

// The session record a source page passes to begin for `owner`.
inline Json session_of(const std::string& owner) {
    return Json{{"user", Json{{"id", owner}, {"email", "someone@korvane.example"}}},
                {"session", Json{{"userId", owner}, {"expiresAt", "2027-01-01T00:00:00.000Z"}}}};
}

inline Bytes pattern_bytes(std::size_t size, std::uint8_t seed = 7) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return bytes;
}

inline std::string hex_of(const Bytes& bytes) {
    return sha256_hex(std::span<const std::uint8_t>(bytes));
}

// The chunk of `bytes` a page sends at `offset`: at most 262,144 bytes.
inline Bytes chunk_at(const Bytes& bytes, std::size_t offset) {
    const std::size_t size = std::min<std::size_t>(kChunkLimit, bytes.size() - offset);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// The blob entry a source page writes for `bytes` with id `id`: consecutive chunks of at most
// 262,144 bytes, one empty chunk for an empty blob.
inline Json blob_entry(std::size_t id, const Bytes& bytes) {
    Json chunks = Json::array();
    std::size_t offset = 0;
    do {
        const Bytes piece = chunk_at(bytes, offset);
        chunks.push_back(Json{{"offset", offset}, {"size", piece.size()}, {"sha256", hex_of(piece)}});
        offset += piece.size();
    } while (offset < bytes.size());
    return Json{{"id", id}, {"size", bytes.size()}, {"type", ""}, {"chunks", chunks}};
}

// A manifest with every required table, the owner's local-storage key and the given blobs.
inline std::string manifest_text(const std::string& owner, const std::vector<Bytes>& blobs) {
    Json tables = Json::array();
    for (const std::string& name : required_tables()) {
        tables.push_back(Json{{"name", name},
                              {"keyPath", "id"},
                              {"autoIncrement", false},
                              {"indexes", Json::array()},
                              {"records", Json::array()}});
    }
    Json entries = Json::array();
    for (std::size_t i = 0; i < blobs.size(); ++i)
        entries.push_back(blob_entry(i, blobs[i]));
    Json manifest{{"schemaVersion", 1},
                  {"databaseVersion", 180},
                  {"ownerId", owner},
                  {"tables", tables},
                  {"localStorage", Json{{"korvane-local-kvthings:owner", owner}}},
                  {"blobs", entries}};
    return manifest.dump();
}

inline std::string bytes_json(const Bytes& bytes) {
    return commands::encode_bytes(bytes);
}

// One caller to refuse: window `label` at `page` (empty: at the right page, but unreadable), with or
// without the main window open, and the code every command must answer it.
struct CallerCase {
    const char* name;
    const char* label;
    std::string page;
    bool main_open;
    const char* error;
};

// One call of a command with well-formed arguments.
struct CommandCall {
    std::string command;
    Json args;
};

class MigrationCommandTest : public ::testing::Test, protected FolderReading {
protected:
    void SetUp() override {
        m_home = m_folder.emplace("korvane-migration-commands").path();
        start();
    }

    void TearDown() override {
        m_harness.reset();
        m_folder.reset();
    }

    // Builds a start of the program on the test's folders (the previous one, if any, is shut down).
    void start() {
        m_harness.reset();
        commands::CommandTable table;
        register_migration_control_commands(table);
        register_migration_source_commands(table);
        register_migration_target_commands(table);
        fw::Builder builder;
        if (m_extend) m_extend(builder, table);
        commands::Dispatcher dispatcher(std::move(table));

        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<DesktopMigrationState>(m_random_source));
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home = m_home.string();
        const bool data_folder = m_data_folder_available;
        builder.environment([home, data_folder](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME" && data_folder) return home + "/data";
            return std::nullopt;
        });
        auto harness = headless::HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        Result<fs::path> root = migration_storage_root(app());
        if (data_folder) {
            ASSERT_TRUE(root.has_value()) << root.error();
            m_root = *root;
        }
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    DesktopMigrationState& state() { return *app().state<DesktopMigrationState>(); }
    desktop::DesktopStartupState& startup_state() { return *app().state<desktop::DesktopStartupState>(); }

    // What no start of the shipped program does: a cold start that may fall back.
    void allow_fallback() { allow_cold_start_fallback(startup_state()); }
    std::string status_message() { return startup_status_message(startup_state()); }

    Url source_page(const std::string& rest = "/desktop-migration") {
        return test::url_of(desktop::service_origin(app()) + rest);
    }
    Url target_page(const std::string& rest = "/migration-target.html") {
        return test::url_of(desktop::local_origin() + rest);
    }
    void open_source() { test::open_test_window(app(), kSource, source_page()); }
    void open_target() { test::open_test_window(app(), kTarget, target_page()); }

    // Opens the case's caller (`right_page` shown when its page is unreadable), expects its code from
    // every call, then closes what it opened.
    void expect_caller_refused(const CallerCase& c, const std::string& right_page,
                               const std::vector<CommandCall>& calls) {
        SCOPED_TRACE(c.name);
        test::open_test_window(app(), c.label, test::url_of(c.page.empty() ? right_page : c.page));
        if (c.page.empty()) {
            ASSERT_TRUE(backend().set_page_url_unreadable(c.label, "unreadable"));
        }
        std::optional<fw::WindowHandle> main;
        if (c.main_open)
            main = test::open_test_window(app(), "main",
                                          test::url_of(desktop::service_origin(app()) + "/today"));
        for (const CommandCall& call : calls) {
            SCOPED_TRACE(call.command);
            EXPECT_EQ(m_harness->call(c.label, std::nullopt, call.command, call.args.dump()).error_text(),
                      c.error);
        }
        if (main) {
            ASSERT_TRUE(main->destroy().has_value());
        }
        ASSERT_TRUE(app().get_webview_window(c.label)->destroy().has_value());
    }

    // A call from the source or target window as it stands (or from `label` at its page).
    headless::Answer source(const std::string& command, const Json& args = Json::object()) {
        return m_harness->call(kSource, std::nullopt, command, args.dump());
    }
    headless::Answer source_raw(const std::string& command, const std::string& args) {
        return m_harness->call(kSource, std::nullopt, command, args);
    }
    headless::Answer target(const std::string& command, const Json& args = Json::object()) {
        return m_harness->call(kTarget, std::nullopt, command, args.dump());
    }

    // The source window's call of begin for kOwner.
    headless::Answer begin_answer() {
        return source("desktop_migration_begin",
                      Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}});
    }
    // Begins a run for kOwner from the source window; fails the test when it is refused.
    std::string begin() {
        headless::Answer answer = begin_answer();
        EXPECT_TRUE(answer.ok()) << answer.error_text();
        return answer.ok() ? answer.value().get<std::string>() : std::string();
    }
    headless::Answer append(const std::string& run, std::uint32_t file_id, std::uint64_t offset,
                            const Bytes& bytes) {
        return source_raw("desktop_migration_append",
                          R"({"runId":")" + run + R"(","fileId":)" + std::to_string(file_id) +
                              R"(,"offset":)" + std::to_string(offset) + R"(,"bytes":)" + bytes_json(bytes) +
                              R"(,"sha256":")" + hex_of(bytes) + R"("})");
    }
    headless::Answer append_manifest(const std::string& run, std::uint64_t offset, const Bytes& bytes) {
        return source_raw("desktop_migration_append_manifest",
                          R"({"runId":")" + run + R"(","offset":)" + std::to_string(offset) + R"(,"bytes":)" +
                              bytes_json(bytes) + R"(,"sha256":")" + hex_of(bytes) + R"("})");
    }
    // Sends a whole blob or manifest in chunks, as the page library does; the first refusal is answered.
    headless::Answer send_blob(const std::string& run, std::uint32_t file_id, const Bytes& bytes) {
        std::size_t offset = 0;
        do {
            const Bytes piece = chunk_at(bytes, offset);
            headless::Answer answer = append(run, file_id, offset, piece);
            if (!answer.ok()) return answer;
            offset += piece.size();
        } while (offset < bytes.size());
        return headless::Answer{headless::Answer::Kind::Resolved, "null", {}};
    }
    headless::Answer send_manifest(const std::string& run, const std::string& text) {
        const Bytes bytes(text.begin(), text.end());
        for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkLimit) {
            headless::Answer answer = append_manifest(run, offset, chunk_at(bytes, offset));
            if (!answer.ok()) return answer;
        }
        return headless::Answer{headless::Answer::Kind::Resolved, "null", {}};
    }
    static Json descriptor_of(const std::string& text) {
        return Json{{"size", text.size()}, {"sha256", sha256_hex(text)}};
    }
    headless::Answer stage(const std::string& run, const Json& descriptor) {
        return source("desktop_migration_stage", Json{{"runId", run}, {"descriptor", descriptor}});
    }
    // A staged run for kOwner with the given blobs; answers its id.
    std::string staged_run(const std::vector<Bytes>& blobs = {}) {
        const std::string run = begin();
        for (std::size_t i = 0; i < blobs.size(); ++i)
            EXPECT_TRUE(send_blob(run, static_cast<std::uint32_t>(i), blobs[i]).ok());
        const std::string text = manifest_text(kOwner, blobs);
        EXPECT_TRUE(send_manifest(run, text).ok());
        headless::Answer staged = stage(run, descriptor_of(text));
        EXPECT_TRUE(staged.ok()) << staged.error_text();
        return run;
    }

    fs::path staging(const std::string& run) { return m_root / "staging" / run; }
    std::optional<Json> pending_file() {
        std::optional<std::string> text = read_text(m_root / "pending.json");
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }

    std::optional<test::TempFolder> m_folder;
    fs::path m_home;
    fs::path m_root;
    fs::path m_random_source = kRandomSource;
    // False: the framework cannot name the application's data folder.
    bool m_data_folder_available = true;
    // Adds what a test needs beyond the migration (more states and commands) to every start.
    std::function<void(fw::Builder&, commands::CommandTable&)> m_extend;
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

}  // namespace korvane::migration::testing
