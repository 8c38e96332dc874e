// The local-entry harness for the upload tests, the session verified: the upload state and commands
// with the real sweep, a manual clock for the ages of sessions and cancelled ids, the fake service's
// attachment procedures, and the fake object storage reached through its own connect-to mapping.
// Pages call the commands as they do in the product: bytes travel as JSON arrays of numbers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_bytes.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "framework/clock.h"
#include "session/http_state.h"
#include "support/fake_attachment_service.h"
#include "support/fake_object_storage.h"
#include "support/local_entry_harness.h"
#include "support/owned_sessions.h"
#include "transfer/upload_commands.h"
#include "transfer/upload_state.h"

namespace korvane::transfer::testing {

using namespace test::local_entry;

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

class UploadTest : public test::LocalEntryTest {
protected:
    void SetUp() override { start(); }

    void start() {
        net::NetConfig net = m_service.client_config();
        m_storage.merge_into(net);
        // A storage host whose connections are refused at once.
        net.connect_to.push_back(kRefusedStorageHost + std::string(":443:127.0.0.1:1"));
        // Limits that only a hang reaches: the PUT streams while the test writes, so it lasts as long
        // as the writes, however slowly a crowded machine makes them.
        net.timeouts.upload = {180s, 60s};
        test::LocalEntrySetup setup;
        setup.commands = [](commands::CommandTable& table) { register_upload_commands(table); };
        setup.services.net = net;
        setup.services.sweeps.cancel_all_uploads = cancel_all_uploads;
        setup.states = [net](fw::Builder& builder) {
            desktop::register_http_context_checks(builder, session::http_context_checks());
            builder.manage(std::make_unique<DesktopUploadState>(net));
        };
        setup.clock = m_clock;
        start_local_entry(std::move(setup));
        verify_session();
        test::serve_upload_procedures(m_service, kOwner, test::FakeObjectStorage::host());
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
        // "bytes" last, written straight into the text: a JSON node per byte made most of an
        // upload's time.
        std::string text = args.dump();
        text.pop_back();
        text += ",\"bytes\":";
        append_byte_array(text, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        text += '}';
        return m_harness->invoke(label, local_page(), "desktop_attachment_upload_write", text);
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

    std::size_t live_count() { return test::live_count(upload_state().sessions()); }
    bool is_live(const std::string& id) { return test::is_live(upload_state().sessions(), id); }
    std::size_t tombstone_count() { return test::tombstone_count(upload_state().sessions()); }
    std::vector<test::RecordedRequest> service_requests(std::string_view path) {
        std::vector<test::RecordedRequest> found;
        for (test::RecordedRequest& request : m_service.requests()) {
            if (request.path == path) found.push_back(std::move(request));
        }
        return found;
    }
    // Every task (commands and workers) has finished.
    bool wait_idle() { return app().runtime().wait_idle(30s); }

    DesktopUploadState& upload_state() { return *app().state<DesktopUploadState>(); }

    test::FakeObjectStorage m_storage;
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
};

}  // namespace korvane::transfer::testing
