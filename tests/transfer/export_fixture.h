// The local-entry harness for the local export's tests, left in the first startup phase and without
// the bridge's commands: the real cancel-all sweep of local exports linked in as the application
// links it, and the local export state and its four commands. Home, configuration and data folders
// are private; Downloads is "<home>/Downloads". Commands are called the way a page calls them, byte
// arrays as JSON arrays of integers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "session/http_state.h"
#include "support/local_entry_harness.h"
#include "support/temp_folder.h"
#include "transfer/local_export_commands.h"
#include "transfer/local_export_state.h"
#include "transfer_test_support.h"

namespace korvane::transfer::testing {

namespace fs = std::filesystem;
using namespace test::local_entry;

// `size` bytes of a pattern that differs at every offset of a chunk.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

class ExportTest : public test::LocalEntryTest {
protected:
    void SetUp() override { start(); }

    // Starts the application; `options` are the export state's, `clock` the application's.
    void start(LocalExportOptions options = {}, std::shared_ptr<fw::Clock> clock = nullptr) {
        m_harness.reset();
        fs::create_directories(downloads());
        test::LocalEntrySetup setup;
        setup.bridge_commands = false;
        setup.commands = [](commands::CommandTable& table) { register_local_export_commands(table); };
        setup.services.sweeps.cancel_all_local_exports = cancel_all_local_exports;
        setup.states = [&options](fw::Builder& builder) {
            desktop::register_http_context_checks(builder, session::http_context_checks());
            builder.manage(std::make_unique<DesktopLocalAttachmentState>(std::move(options)));
        };
        setup.clock = std::move(clock);
        setup.home = m_home.path();
        setup.local_entry = false;
        start_local_entry(std::move(setup));
    }

    // Binds the bridge to `owner`, as a bootstrap does; the generation moves on.
    void requalify(const std::string& owner) { qualify(owner); }

    DesktopLocalAttachmentState& state() { return *app().state<DesktopLocalAttachmentState>(); }
    fs::path home() const { return m_home.path(); }
    fs::path downloads() const { return m_home.path() / "Downloads"; }
    fs::path exports_root() const {
        return m_home.path() / "data" / build_config::kIdentifier / kLocalExportsFolderName;
    }

    headless::Answer call(const std::string& command, const Json& args, const std::string& label = "main") {
        return m_harness->call(label, local_page(), command, args.dump());
    }
    std::future<headless::Answer> invoke(const std::string& command, const Json& args,
                                         const std::string& label = "main") {
        return m_harness->invoke(label, local_page(), command, args.dump());
    }

    headless::Answer begin(const std::string& name, std::uint64_t size, bool download = true,
                           const std::string& label = "main", std::optional<std::uint64_t> generation = {}) {
        return call("desktop_local_attachment_begin",
                    Json{{"generation", generation.value_or(m_generation)},
                         {"name", name},
                         {"size", size},
                         {"download", download}},
                    label);
    }
    // A begin that must succeed: the export id.
    std::string begin_ok(const std::string& name, std::uint64_t size, bool download = true) {
        headless::Answer answer = begin(name, size, download);
        if (!answer.ok()) throw std::runtime_error("begin refused: " + answer.error_text());
        return answer.value().at("id").get<std::string>();
    }
    headless::Answer write(const std::string& id, std::uint64_t offset,
                           const std::vector<std::uint8_t>& bytes, const std::string& label = "main",
                           std::optional<std::uint64_t> generation = {}) {
        return call("desktop_local_attachment_write",
                    Json{{"generation", generation.value_or(m_generation)},
                         {"id", id},
                         {"offset", offset},
                         {"bytes", bytes}},
                    label);
    }
    // Writes `bytes` in chunks of at most 262,144 bytes, all of which must be accepted.
    void write_all(const std::string& id, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxLocalExportChunkBytes) {
            const std::size_t end = std::min(bytes.size(), offset + kMaxLocalExportChunkBytes);
            std::vector<std::uint8_t> chunk(bytes.begin() + offset, bytes.begin() + end);
            headless::Answer answer = write(id, offset, chunk);
            if (!answer.ok()) throw std::runtime_error("write refused: " + answer.error_text());
        }
    }
    std::future<headless::Answer> invoke_finish(const std::string& id, const std::string& label = "main",
                                                std::optional<std::uint64_t> generation = {}) {
        return invoke("desktop_local_attachment_finish",
                      Json{{"generation", generation.value_or(m_generation)}, {"id", id}}, label);
    }
    headless::Answer finish(const std::string& id, const std::string& label = "main",
                            std::optional<std::uint64_t> generation = {}) {
        auto pending = invoke_finish(id, label, generation);
        auto answer = headless::wait_for(pending, 60s);
        if (!answer) throw std::runtime_error("the finish was not answered");
        return *answer;
    }
    headless::Answer cancel(const std::string& id, const std::string& label = "main",
                            std::optional<std::uint64_t> generation = {}) {
        return call("desktop_local_attachment_cancel",
                    Json{{"generation", generation.value_or(m_generation)}, {"id", id}}, label);
    }

    std::size_t live_count() {
        return *state().data().with_lock([](LocalExportData& data) { return data.exports.size(); });
    }
    std::size_t retained_count() {
        return *state().data().with_lock([](LocalExportData& data) { return data.retained_folders.size(); });
    }

    test::TempFolder m_home{"korvane-export"};
};

}  // namespace korvane::transfer::testing
