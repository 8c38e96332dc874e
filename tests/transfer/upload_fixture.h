// A headless application in local entry for the upload tests: the bridge (to verify the session the
// way a page does), the upload state and commands with the real sweep, a manual clock for the ages
// of sessions and cancelled ids, the loopback fake service as the production service with the
// attachment procedures, and the fake object storage reached through its own connect-to mapping.
// Pages call the commands as they do in the product: bytes travel as JSON arrays of numbers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../session/bridge_fixture.h"
#include "commands/command_table.h"
#include "framework/clock.h"
#include "session/login_state.h"
#include "support/fake_attachment_service.h"
#include "support/fake_object_storage.h"
#include "transfer/upload_commands.h"
#include "transfer/upload_state.h"

namespace korvane::transfer::testing {

using namespace std::chrono_literals;
using session::testing::kOwner;
using session::testing::local_page;
using session::testing::request_json;
using session::testing::service_origin_text;
using session::testing::session_cookie;

// Polls `done` until it holds or `limit` passes (the state it waits for is reached by other threads
// without a signal the test could wait on).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// `size` bytes of a pattern that differs from chunk to chunk, so a misplaced chunk shows.
inline std::string file_of_size(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + i / 262144) & 0xFF);
    return data;
}

inline Json metadata_json(std::uint64_t size, std::string attachment_id = "a1",
                          std::string content_type = "text/plain", std::string thing_id = "t1",
                          std::string file_name = "notes.txt") {
    Json metadata = Json::object();
    metadata["thingId"] = std::move(thing_id);
    metadata["attachmentId"] = std::move(attachment_id);
    metadata["fileName"] = std::move(file_name);
    metadata["contentType"] = std::move(content_type);
    metadata["size"] = size;
    return metadata;
}

inline const std::string kRefusedStorageHost =
    std::string("bucket-9.cos.region-1.") + build_config::kStorageDomain;

// A signed URL for `key` on the storage host that refuses connections.
inline std::string refused_storage_url(const std::string& key) {
    return "https://" + kRefusedStorageHost + "/" + key + "?q-signature=x";
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { m_harness.reset(); }

    void start() {
        commands::CommandTable table;
        session::register_bridge_commands(table);
        register_upload_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        net::NetConfig net = m_service.client_config();
        m_storage.merge_into(net);
        // A storage host whose connections are refused at once.
        net.connect_to.push_back(kRefusedStorageHost + std::string(":443:127.0.0.1:1"));
        net.timeouts.upload = {60s, 10s};
        session::SessionServices services;
        services.net = net;
        services.sweeps.cancel_all_uploads = cancel_all_uploads;

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
        desktop::register_http_context_checks(builder, session::http_context_checks());
        builder.manage(std::make_unique<DesktopUploadState>(net));
        builder.invoke_handler(dispatcher.invoke_handler());
        headless::HeadlessOptions options;
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        ASSERT_TRUE(
            app()
                .state<desktop::DesktopStartupState>()
                ->phase
                .with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; })
                .has_value());
        for (const char* label : {"main", "quick-add", "tray"})
            test::open_test_window(app(), label, local_page());
        qualify();
        verify_session();
        test::serve_upload_procedures(m_service, kOwner, test::FakeObjectStorage::host());
    }

    void qualify() {
        Result<std::uint64_t> generation = session::qualify_http_state(app(), kOwner, service_origin_text());
        ASSERT_TRUE(generation.has_value()) << generation.error();
        m_generation = *generation;
    }

    // A get-session request through the bridge, answered for the owner, with `cookie_value` as the
    // session cookie in the store: the remote identity the transfers run under.
    void verify_session(const std::string& cookie_value = "T1") {
        ASSERT_TRUE(jar().set(session_cookie(cookie_value)).has_value());
        m_service.route("GET", "/api/auth/get-session",
                        test::answers::text(200, R"({"session":{"id":"s1"},"user":{"id":"u1"}})",
                                            {{"Content-Type", "application/json"}}));
        Json args = Json::object();
        args["request"] = request_json("verify", m_generation, "/api/auth/get-session");
        headless::Answer answer = m_harness->call("main", local_page(), "desktop_http_request", args.dump());
        ASSERT_TRUE(answer.ok()) << answer.error_text();
    }

    Json base_args(const std::string& id, std::optional<std::uint64_t> generation) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["uploadId"] = id;
        return args;
    }

    std::future<headless::Answer> begin_async(const std::string& id, const Json& metadata,
                                              const std::string& label = "main",
                                              std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = base_args(id, generation);
        args["metadata"] = metadata;
        return m_harness->invoke(label, local_page(), "desktop_attachment_upload_begin", args.dump());
    }
    headless::Answer begin(const std::string& id, const Json& metadata, const std::string& label = "main",
                           std::optional<std::uint64_t> generation = std::nullopt) {
        return begin_async(id, metadata, label, generation).get();
    }
    std::future<headless::Answer> write_async(const std::string& id, std::uint64_t offset,
                                              std::string_view bytes, const std::string& label = "main",
                                              std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = base_args(id, generation);
        args["offset"] = offset;
        Json array = Json::array();
        for (const char c : bytes)
            array.push_back(static_cast<unsigned char>(c));
        args["bytes"] = std::move(array);
        return m_harness->invoke(label, local_page(), "desktop_attachment_upload_write", args.dump());
    }
    headless::Answer write(const std::string& id, std::uint64_t offset, std::string_view bytes,
                           const std::string& label = "main",
                           std::optional<std::uint64_t> generation = std::nullopt) {
        return write_async(id, offset, bytes, label, generation).get();
    }
    std::future<headless::Answer> finish_async(const std::string& id, const std::string& label = "main",
                                               std::optional<std::uint64_t> generation = std::nullopt) {
        return m_harness->invoke(label, local_page(), "desktop_attachment_upload_finish",
                                 base_args(id, generation).dump());
    }
    headless::Answer finish(const std::string& id, const std::string& label = "main",
                            std::optional<std::uint64_t> generation = std::nullopt) {
        return finish_async(id, label, generation).get();
    }
    headless::Answer cancel(const std::string& id, const std::string& label = "main",
                            std::optional<std::uint64_t> generation = std::nullopt) {
        return m_harness->call(label, local_page(), "desktop_attachment_upload_cancel",
                               base_args(id, generation).dump());
    }

    // Writes `data` in chunks of at most 262,144 bytes; the first refused write's error, if any.
    std::optional<std::string> write_all(const std::string& id, std::string_view data,
                                         std::size_t chunk = kMaxUploadChunkBytes) {
        for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
            headless::Answer answer = write(id, offset, data.substr(offset, chunk));
            if (!answer.ok()) return answer.error_text();
        }
        return std::nullopt;
    }

    // A whole upload as a page makes it; the storage key, or the first error.
    Result<std::string> upload(const std::string& id, std::string_view data,
                               std::string content_type = "text/plain") {
        headless::Answer begun = begin(id, metadata_json(data.size(), id, std::move(content_type)));
        if (!begun.ok()) return Err("begin: " + begun.error_text());
        if (auto refused = write_all(id, data)) return Err("write: " + *refused);
        headless::Answer finished = finish(id);
        if (!finished.ok()) return Err("finish: " + finished.error_text());
        return finished.value().get<std::string>();
    }

    std::size_t live_count() {
        return *upload_state().live().with_lock([](UploadSessionMap& live) { return live.size(); });
    }
    bool is_live(const std::string& id) {
        return *upload_state().live().with_lock([&](UploadSessionMap& live) { return live.count(id) != 0; });
    }
    std::size_t tombstone_count() {
        return *upload_state().cancelled().with_lock(
            [](UploadTombstoneMap& cancelled) { return cancelled.size(); });
    }
    std::vector<test::RecordedRequest> service_requests(std::string_view path) {
        std::vector<test::RecordedRequest> found;
        for (test::RecordedRequest& request : m_service.requests()) {
            if (request.path == path) found.push_back(std::move(request));
        }
        return found;
    }
    // Every task (commands and workers) has finished.
    bool wait_idle() { return app().runtime().wait_idle(30s); }

    fw::App& app() { return m_harness->app(); }
    fw::WindowHandle window(const std::string& label) { return *app().get_webview_window(label); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }
    DesktopUploadState& upload_state() { return *app().state<DesktopUploadState>(); }
    session::DesktopHttpState& http_state() { return *app().state<session::DesktopHttpState>(); }

    test::FakeService m_service;
    test::FakeObjectStorage m_storage;
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
};

}  // namespace korvane::transfer::testing
