// Attachments end to end, the way the front end moves them: one application holding all three
// transfers, with their sweeps linked into the bridge as the application links them, the loopback
// fake service as the production service (its attachment procedures and its view redirect) and the
// fake object storage behind the redirect. A file goes up through the upload commands, comes back
// through the download commands and goes into Downloads through the local export commands, byte for
// byte; transfers are cancelled mid-way; four of each kind run at a time; the end of the identity
// (the identity sweep, or a sign-out through the bridge) ends every transfer wherever it is; a failure
// at each network stage ends its transfer with its code, and nothing is sent, stored or left after it.
// Bytes travel as JSON arrays of numbers, as pages send them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "desktop/local_qualification.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"
#include "session/login_state.h"
#include "support/fake_attachment_service.h"
#include "support/fake_attachment_view.h"
#include "support/fake_object_storage.h"
#include "support/local_entry_harness.h"
#include "support/temp_folder.h"
#include "transfer/download_commands.h"
#include "transfer/download_state.h"
#include "transfer/local_export_commands.h"
#include "transfer/local_export_state.h"
#include "transfer/upload_commands.h"
#include "transfer/upload_state.h"
#include "transfer/upload_worker.h"
#include "transfer_test_support.h"

namespace korvane::transfer::testing {
namespace {

namespace fs = std::filesystem;
using namespace test::local_entry;

constexpr std::size_t kChunk = 262'144;

// `size` bytes of a pattern that differs from chunk to chunk, so a misplaced chunk shows.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 37 + i / kChunk + 11) & 0xFF);
    return data;
}

// The bytes as a page sends them: a JSON array of numbers (written by hand, for the 5 MiB files).
std::string byte_array(std::string_view bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return text + "]";
}

class EndToEndTest : public test::LocalEntryTest {
protected:
    void SetUp() override { start(); }
    void TearDown() override {
        m_gate.release();
        m_storage.release();
        m_service.release();
        m_harness.reset();
    }

    // Starts the application. `gated`: local exports hold their copy at its first block until
    // m_gate is released. `client`: how the transfers build their HTTP clients.
    void start(bool gated = false, TransferClientFactory client = {}) {
        net::NetConfig net = m_service.client_config();
        m_storage.merge_into(net);
        // Room for the 5 MiB files under the sanitizers on a loaded machine; stalls are ended by
        // the tests themselves.
        net.timeouts.upload = {120s, 20s};
        net.timeouts.download = {120s, 20s};
        LocalExportOptions exports;
        if (gated) exports.on_copy_progress = [this](std::uint64_t) { m_gate.on_progress(); };

        test::LocalEntrySetup setup;
        setup.commands = [](commands::CommandTable& table) {
            register_upload_commands(table);
            register_download_commands(table);
            register_local_export_commands(table);
        };
        setup.services.net = net;
        setup.services.sweeps.cancel_all_downloads = cancel_all_downloads;
        setup.services.sweeps.cancel_all_uploads = cancel_all_uploads;
        setup.services.sweeps.cancel_all_local_exports = cancel_all_local_exports;
        setup.states = [&](fw::Builder& builder) {
            desktop::register_http_context_checks(builder, session::http_context_checks());
            builder.manage(std::make_unique<session::DesktopLoginState>());
            builder.manage(std::make_unique<DesktopDownloadState>(net, client));
            builder.manage(std::make_unique<DesktopUploadState>(net, client));
            builder.manage(std::make_unique<migration::DesktopMigrationState>());
            desktop::register_local_qualification(builder, migration::local_qualification_store());
            builder.manage(std::make_unique<DesktopLocalAttachmentState>(std::move(exports)));
        };
        setup.home = m_home.path();
        fs::create_directories(downloads());
        start_local_entry(std::move(setup));
        serve_normally();
        verify_session();
    }

    // The service and storage without faults.
    void serve_normally() {
        test::serve_upload_procedures(m_service, kOwner, test::FakeObjectStorage::host());
        m_service.route("GET", "/api/auth/get-session",
                        test::answers::text(200, R"({"session":{"id":"s1"},"user":{"id":"u1"}})",
                                            {{"Content-Type", "application/json"}}));
        m_service.route(
            "POST", "/api/auth/sign-out",
            test::answers::text(200, R"({"success":true})", {{"Content-Type", "application/json"}}));
        m_view.set_status(302);
        m_view.reset_location();
        m_storage.set_get_fault(test::StorageGetFault::None);
        m_storage.set_put_fault(test::StoragePutFault::None);
        m_storage.set_put_status(200);
    }

    // Binds the bridge to the owner, as a bootstrap does (the generation moves on), and verifies the
    // session the way a page does.
    void bind_identity() {
        qualify();
        verify_session();
    }

    headless::Answer bridge(const Json& request) {
        Json args = Json::object();
        args["request"] = request;
        auto pending = m_harness->invoke("main", local_page(), "desktop_http_request", args.dump());
        return wait(pending);
    }

    // The arguments every transfer command starts with, as JSON text without its closing brace.
    std::string head(std::string_view id_key, std::string_view id) const {
        Json args = Json::object();
        args["generation"] = m_generation;
        args[std::string(id_key)] = std::string(id);
        std::string text = args.dump();
        text.pop_back();
        return text;
    }
    std::future<headless::Answer> invoke(const std::string& command, const std::string& args) {
        return m_harness->invoke("main", local_page(), command, args);
    }
    static headless::Answer wait(std::future<headless::Answer>& pending) {
        auto answer = headless::wait_for(pending, 120s);
        if (!answer) throw std::runtime_error("the command was not answered");
        return *answer;
    }
    headless::Answer call(const std::string& command, const std::string& args) {
        auto pending = invoke(command, args);
        return wait(pending);
    }

    // ---- Uploads ----
    headless::Answer upload_begin(const std::string& id, std::uint64_t size) {
        return wait_upload_begin(invoke_upload_begin(id, size));
    }
    std::future<headless::Answer> invoke_upload_begin(const std::string& id, std::uint64_t size) {
        Json metadata = Json::object();
        metadata["thingId"] = "t1";
        metadata["attachmentId"] = id;
        metadata["fileName"] = id + ".bin";
        metadata["contentType"] = "application/octet-stream";
        metadata["size"] = size;
        return invoke("desktop_attachment_upload_begin",
                      head("uploadId", id) + ",\"metadata\":" + metadata.dump() + "}");
    }
    static headless::Answer wait_upload_begin(std::future<headless::Answer> pending) { return wait(pending); }
    headless::Answer upload_write(const std::string& id, std::uint64_t offset, std::string_view bytes) {
        return call("desktop_attachment_upload_write", head("uploadId", id) +
                                                           ",\"offset\":" + std::to_string(offset) +
                                                           ",\"bytes\":" + byte_array(bytes) + "}");
    }
    headless::Answer upload_finish(const std::string& id) {
        return call("desktop_attachment_upload_finish", head("uploadId", id) + "}");
    }
    headless::Answer upload_cancel(const std::string& id) {
        return call("desktop_attachment_upload_cancel", head("uploadId", id) + "}");
    }
    // A whole upload as a page makes it: the storage key, or the first refusal.
    Result<std::string> upload(const std::string& id, std::string_view data) {
        headless::Answer begun = upload_begin(id, data.size());
        if (!begun.ok()) return Err("begin: " + begun.error_text());
        for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
            headless::Answer written = upload_write(id, offset, data.substr(offset, kChunk));
            if (!written.ok()) return Err("write: " + written.error_text());
        }
        headless::Answer finished = upload_finish(id);
        if (!finished.ok()) return Err("finish: " + finished.error_text());
        return finished.value().get<std::string>();
    }

    // ---- Downloads ----
    headless::Answer download_begin(const std::string& id, const std::string& key) {
        return call("desktop_attachment_begin", head("downloadId", id) + ",\"storageKey\":\"" + key + "\"}");
    }
    std::future<headless::Answer> invoke_read(const std::string& id) {
        return invoke("desktop_attachment_read", head("downloadId", id) + "}");
    }
    headless::Answer download_read(const std::string& id) {
        auto pending = invoke_read(id);
        return wait(pending);
    }
    headless::Answer download_cancel(const std::string& id) {
        return call("desktop_attachment_cancel", head("downloadId", id) + "}");
    }
    // Reads to the final piece: every piece but the last carries 1 to 262,144 bytes.
    std::string read_all(const std::string& id) {
        return read_pieces([&] { return download_read(id); });
    }

    // ---- Local exports ----
    headless::Answer export_begin(const std::string& name, std::uint64_t size) {
        Json args = Json::object();
        args["generation"] = m_generation;
        args["name"] = name;
        args["size"] = size;
        args["download"] = true;
        return call("desktop_local_attachment_begin", args.dump());
    }
    std::string export_begin_ok(const std::string& name, std::uint64_t size) {
        headless::Answer begun = export_begin(name, size);
        if (!begun.ok()) throw std::runtime_error("export refused: " + begun.error_text());
        return begun.value().at("id").get<std::string>();
    }
    headless::Answer export_write(const std::string& id, std::uint64_t offset, std::string_view bytes) {
        return call("desktop_local_attachment_write", head("id", id) +
                                                          ",\"offset\":" + std::to_string(offset) +
                                                          ",\"bytes\":" + byte_array(bytes) + "}");
    }
    std::future<headless::Answer> invoke_export_finish(const std::string& id) {
        return invoke("desktop_local_attachment_finish", head("id", id) + "}");
    }
    // Stages `data` and finishes the export; the finish's answer.
    headless::Answer export_file(const std::string& name, std::string_view data) {
        const std::string id = export_begin_ok(name, data.size());
        for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
            headless::Answer written = export_write(id, offset, data.substr(offset, kChunk));
            if (!written.ok()) throw std::runtime_error("export write refused: " + written.error_text());
        }
        auto pending = invoke_export_finish(id);
        return wait(pending);
    }

    // ---- What is left ----
    std::size_t live_uploads() {
        return *app().state<DesktopUploadState>()->sessions().live().with_lock(
            [](UploadSessions::LiveMap& live) { return live.size(); });
    }
    std::size_t live_downloads() {
        return *app().state<DesktopDownloadState>()->sessions().live().with_lock(
            [](DownloadSessions::LiveMap& live) { return live.size(); });
    }
    std::size_t live_exports() {
        return *app().state<DesktopLocalAttachmentState>()->data().with_lock(
            [](LocalExportData& data) { return data.exports.size(); });
    }
    std::size_t service_requests(std::string_view path) {
        std::size_t count = 0;
        for (const test::RecordedRequest& request : m_service.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }
    bool wait_idle() { return app().runtime().wait_idle(60s); }
    // Waits until a read of `id` holds the session's request sender, that is, has found its session
    // and hands its request to the worker or waits for the reply (no signal tells the test).
    bool wait_for_read(const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reads = app().state<DesktopDownloadState>()->sessions().live().with_lock(
                [&](DownloadSessions::LiveMap& live) {
                    auto entry = live.find(id);
                    return entry == live.end() ? 0L : entry->second.requests.copies() - 1;
                });
            if (reads.has_value() && *reads >= 1) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    fs::path downloads() const { return m_home.path() / "Downloads"; }
    fs::path exports_root() const {
        return m_home.path() / "data" / build_config::kIdentifier / kLocalExportsFolderName;
    }
    static std::string key_of(const std::string& id) { return std::string("things/") + kOwner + "/t1/" + id; }

    test::TempFolder m_home{"korvane-transfer-e2e"};
    test::FakeObjectStorage m_storage;
    test::FakeAttachmentView m_view{
        m_service, [](std::string_view key) { return test::FakeObjectStorage::signed_url(key); }};
    CopyGate m_gate;
};

TEST_F(EndToEndTest, EveryFileTravelsUpBackAndIntoDownloadsUnchanged) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262'144}, std::size_t{262'145},
                                   std::size_t{5 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string id = "f" + std::to_string(size);
        const std::string data = pattern(size);
        const std::string digest = sha256_hex(data);

        Result<std::string> key = upload(id, data);
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_EQ(*key, key_of(id));
        ASSERT_TRUE(m_storage.object(*key).has_value());
        EXPECT_EQ(sha256_hex(*m_storage.object(*key)), digest);

        headless::Answer begun = download_begin(id, *key);
        ASSERT_TRUE(begun.ok()) << begun.error_text();
        EXPECT_EQ(begun.value(), (Json{{"contentType", "application/octet-stream"}, {"expectedSize", size}}));
        const std::string back = read_all(id);
        EXPECT_EQ(sha256_hex(back), digest);

        const std::string name = "file-" + std::to_string(size) + ".bin";
        headless::Answer exported = export_file(name, back);
        ASSERT_TRUE(exported.ok()) << exported.error_text();
        EXPECT_EQ(sha256_hex(read_whole(downloads() / name)), digest);
    }
    EXPECT_EQ(service_requests(test::kConfirmUploadPath), 5u);
    EXPECT_EQ(live_uploads(), 0u);
    EXPECT_EQ(live_downloads(), 0u);
    EXPECT_EQ(live_exports(), 0u);
    EXPECT_TRUE(folder_names(exports_root()).empty());
}

TEST_F(EndToEndTest, CancelMidWayInEitherDirection) {
    // Up: two of four chunks handed over, then the page cancels. The PUT is cut, nothing is stored or
    // confirmed, and the upload is gone.
    const std::string data = pattern(4 * kChunk);
    ASSERT_TRUE(upload_begin("up", data.size()).ok());
    ASSERT_TRUE(upload_write("up", 0, std::string_view(data).substr(0, kChunk)).ok());
    ASSERT_TRUE(upload_write("up", kChunk, std::string_view(data).substr(kChunk, kChunk)).ok());
    EXPECT_TRUE(upload_cancel("up").ok());
    EXPECT_EQ(upload_write("up", 2 * kChunk, std::string_view(data).substr(2 * kChunk, kChunk)).error_text(),
              "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(upload_finish("up").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(m_storage.object(key_of("up")).has_value());
    EXPECT_EQ(service_requests(test::kConfirmUploadPath), 0u);

    // Down: one piece read, then the page cancels; the next read finds nothing.
    m_storage.put_object(key_of("down"), data);
    ASSERT_TRUE(download_begin("down", key_of("down")).ok());
    Piece first = piece_of(download_read("down"));
    EXPECT_FALSE(first.done);
    EXPECT_EQ(first.bytes, data.substr(0, first.bytes.size()));
    EXPECT_TRUE(download_cancel("down").ok());
    EXPECT_EQ(download_read("down").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");

    // A read waiting for the storage (which has sent half of the object and stalls) is ended by the
    // cancel.
    m_storage.set_get_fault(test::StorageGetFault::Stall);
    m_storage.put_object(key_of("slow"), pattern(300'000));
    ASSERT_TRUE(download_begin("slow", key_of("slow")).ok());
    auto waiting = invoke_read("slow");
    ASSERT_TRUE(wait_for_read("slow"));
    EXPECT_TRUE(download_cancel("slow").ok());
    EXPECT_EQ(wait(waiting).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(live_downloads(), 0u);
    ASSERT_TRUE(wait_idle());
}

TEST_F(EndToEndTest, FourTransfersOfEachKindAtATime) {
    m_storage.put_object(key_of("d"), "x");
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(upload_begin("u" + n, 10).ok());
        ASSERT_TRUE(download_begin("d" + n, key_of("d")).ok());
        ASSERT_TRUE(export_begin("e" + n, 10).ok());
    }
    EXPECT_EQ(upload_begin("u4", 10).error_text(), "DESKTOP_UPLOAD_BUSY");
    EXPECT_EQ(download_begin("d4", key_of("d")).error_text(), "DESKTOP_DOWNLOAD_BUSY");
    EXPECT_EQ(export_begin("e4", 10).error_text(), "DESKTOP_LOCAL_FILE_BUSY");

    // One ended of each kind makes room for the fifth.
    ASSERT_TRUE(upload_cancel("u0").ok());
    ASSERT_TRUE(download_cancel("d0").ok());
    EXPECT_TRUE(upload_begin("u4", 10).ok());
    EXPECT_TRUE(download_begin("d4", key_of("d")).ok());
    EXPECT_EQ(live_uploads(), 4u);
    EXPECT_EQ(live_downloads(), 4u);
    EXPECT_EQ(live_exports(), 4u);
}

// How the identity ends in the tests below.
enum class IdentityEnd { Sweep, SignOut };

class IdentityEndTest : public EndToEndTest, public ::testing::WithParamInterface<IdentityEnd> {
protected:
    void SetUp() override { start(/*gated=*/true); }

    void end_identity() {
        if (GetParam() == IdentityEnd::Sweep) {
            // The identity sweep does not wait for any transfer.
            auto swept = std::async(std::launch::async, [&] { session::cancel_identity_bound_work(app()); });
            ASSERT_EQ(swept.wait_for(30s), std::future_status::ready);
            return;
        }
        headless::Answer out = bridge(request_json("out", m_generation, "/api/auth/sign-out", "POST",
                                                   Json::array(), Json::array({123, 125})));
        ASSERT_TRUE(out.ok()) << out.error_text();
    }
};

TEST_P(IdentityEndTest, EndsEveryTransferWhereverItIsWithItsCode) {
    // An upload streaming (one of four chunks handed over, the PUT open), and one whose authorisation
    // the service holds back.
    const std::string data = pattern(4 * kChunk);
    ASSERT_TRUE(upload_begin("streaming", data.size()).ok());
    ASSERT_TRUE(upload_write("streaming", 0, std::string_view(data).substr(0, kChunk)).ok());
    const std::size_t before_held = m_service.requests().size();
    m_service.route("POST", std::string(test::kCreateUploadUrlPath), test::answers::stall_before_head());
    auto authorising = invoke_upload_begin("authorising", 10);
    ASSERT_TRUE(m_service.wait_for_requests(before_held + 1));

    // A download whose read waits for the storage, which has sent half the object and stalls.
    m_storage.set_get_fault(test::StorageGetFault::Stall);
    m_storage.put_object(key_of("reading"), pattern(300'000));
    ASSERT_TRUE(download_begin("reading", key_of("reading")).ok());
    auto reading = invoke_read("reading");
    ASSERT_TRUE(wait_for_read("reading"));

    // A local export being staged, and one whose copy into Downloads is under way.
    const std::string staging = export_begin_ok("staging.bin", 2 * kChunk);
    ASSERT_TRUE(export_write(staging, 0, std::string_view(data).substr(0, kChunk)).ok());
    const std::string copying = export_begin_ok("copying.bin", 3 * 1024 * 1024);
    const std::string big = pattern(3 * 1024 * 1024);
    for (std::size_t offset = 0; offset < big.size(); offset += kChunk)
        ASSERT_TRUE(export_write(copying, offset, std::string_view(big).substr(offset, kChunk)).ok());
    auto finishing = invoke_export_finish(copying);
    ASSERT_TRUE(m_gate.wait_reached());
    // The copy under way has no name in Downloads yet.
    ASSERT_EQ(folder_names(downloads()), std::vector<std::string>{});

    end_identity();
    m_gate.release();

    // What was waiting answers with its code.
    EXPECT_EQ(wait(authorising).error_text(), "DESKTOP_UPLOAD_ABORTED");
    EXPECT_EQ(wait(reading).error_text(), "DESKTOP_DOWNLOAD_ABORTED");
    EXPECT_EQ(wait(finishing).error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");

    // Nothing of the old identity is left, stored or confirmed.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(live_uploads(), 0u);
    EXPECT_EQ(live_downloads(), 0u);
    EXPECT_EQ(live_exports(), 0u);
    EXPECT_TRUE(folder_names(downloads()).empty());
    EXPECT_TRUE(folder_names(exports_root()).empty());
    EXPECT_FALSE(m_storage.object(key_of("streaming")).has_value());
    EXPECT_EQ(service_requests(test::kConfirmUploadPath), 0u);

    // The page of the old generation is refused by the caller check; once the bridge is bound
    // again, the old transfers are gone, and nothing more reaches the service or the storage.
    EXPECT_FALSE(upload_write("streaming", kChunk, std::string_view(data).substr(kChunk, kChunk)).ok());
    m_storage.release();
    m_service.release();
    serve_normally();
    bind_identity();
    const std::size_t service_seen = m_service.requests().size();
    const std::size_t storage_seen = m_storage.requests().size();
    EXPECT_EQ(upload_write("streaming", kChunk, std::string_view(data).substr(kChunk, kChunk)).error_text(),
              "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(upload_finish("streaming").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
    EXPECT_EQ(download_read("reading").error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
    EXPECT_EQ(export_write(staging, kChunk, std::string_view(data).substr(kChunk, kChunk)).error_text(),
              "DESKTOP_LOCAL_FILE_MISSING");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(m_service.requests().size(), service_seen);
    EXPECT_EQ(m_storage.requests().size(), storage_seen);

    // The new identity transfers as before.
    Result<std::string> key = upload("after", "new");
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(m_storage.object(*key), "new");
}

INSTANTIATE_TEST_SUITE_P(ByTheSweepAndBySignOut, IdentityEndTest,
                         ::testing::Values(IdentityEnd::Sweep, IdentityEnd::SignOut),
                         [](const ::testing::TestParamInfo<IdentityEnd>& param_info) {
                             return param_info.param == IdentityEnd::Sweep ? std::string("Sweep")
                                                                           : std::string("SignOut");
                         });

TEST_F(EndToEndTest, AFailureAtEachNetworkStageEndsItsTransferAndNothingFollows) {
    const std::string data = pattern(kChunk + 100);
    struct Stage {
        const char* name;
        std::function<void()> fault;
        bool upload;        // else a download of `data`
        const char* where;  // the command that answers the code
        std::string code;
    };
    const std::vector<Stage> stages = {
        {"authorisation cut",
         [&] {
             m_service.route(
                 "POST", std::string(test::kCreateUploadUrlPath),
                 [](const test::RecordedRequest&, test::ResponseWriter& writer) { writer.drop(); });
         },
         true, "begin", "DESKTOP_NETWORK_FAILED"},
        {"authorisation refused over the quota",
         [&] {
             m_service.route("POST", std::string(test::kCreateUploadUrlPath),
                             test::answers::trpc_quota_exceeded(900, 1000));
         },
         true, "begin",
         R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":{"code":"quotaExceeded","used":900,"limit":1000}}})"},
        {"storage not configured",
         [&] {
             m_service.route("POST", std::string(test::kCreateUploadUrlPath),
                             test::answers::trpc_storage_not_configured());
         },
         true, "begin", R"({"message":"ATTACHMENT_STORAGE_NOT_CONFIGURED","data":{}})"},
        {"PUT cut", [&] { m_storage.set_put_fault(test::StoragePutFault::Drop); }, true, "finish",
         "DESKTOP_UPLOAD_FAILED"},
        {"PUT refused", [&] { m_storage.set_put_status(403); }, true, "finish", "DESKTOP_UPLOAD_FAILED"},
        {"view refused", [&] { m_view.set_status(500); }, false, "begin",
         "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"},
        {"view redirects elsewhere", [&] { m_view.set_location("https://example.com/x?q-signature=s"); },
         false, "begin", "DESKTOP_ATTACHMENT_REDIRECT_DENIED"},
        {"storage refuses", [&] { m_storage.set_get_fault(test::StorageGetFault::Forbidden); }, false,
         "begin", "DESKTOP_ATTACHMENT_DOWNLOAD_FAILED"},
        {"storage body cut", [&] { m_storage.set_get_fault(test::StorageGetFault::Drop); }, false, "read",
         "DESKTOP_ATTACHMENT_READ_FAILED"},
        {"storage body short", [&] { m_storage.set_get_fault(test::StorageGetFault::ShortBody); }, false,
         "read", "DESKTOP_ATTACHMENT_READ_FAILED"},
    };
    int round = 0;
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        serve_normally();
        const std::string id = "s" + std::to_string(round++);
        m_storage.put_object(key_of("source"), data);
        stage.fault();
        const std::size_t confirms = service_requests(test::kConfirmUploadPath);
        std::string answered;
        if (stage.upload) {
            headless::Answer begun = upload_begin(id, data.size());
            if (begun.ok()) {
                ASSERT_TRUE(upload_write(id, 0, std::string_view(data).substr(0, kChunk)).ok());
                ASSERT_TRUE(upload_write(id, kChunk, std::string_view(data).substr(kChunk)).ok());
                headless::Answer finished = upload_finish(id);
                ASSERT_FALSE(finished.ok());
                EXPECT_EQ(std::string(stage.where), "finish");
                answered = finished.error_text();
            } else {
                EXPECT_EQ(std::string(stage.where), "begin");
                answered = begun.error_text();
            }
        } else {
            headless::Answer begun = download_begin(id, key_of("source"));
            if (begun.ok()) {
                EXPECT_EQ(std::string(stage.where), "read");
                std::string delivered;
                for (;;) {
                    headless::Answer read = download_read(id);
                    if (!read.ok()) {
                        answered = read.error_text();
                        break;
                    }
                    Piece piece = piece_of(read);
                    ASSERT_FALSE(piece.done) << "the faulty body was taken as complete";
                    delivered += piece.bytes;
                }
                // What came before the failure was the object's own beginning.
                EXPECT_EQ(delivered, data.substr(0, delivered.size()));
            } else {
                EXPECT_EQ(std::string(stage.where), "begin");
                answered = begun.error_text();
            }
        }
        EXPECT_EQ(answered, stage.code);

        // The transfer has ended: nothing is live, nothing was stored or confirmed for an upload, and
        // nothing more reaches the service or the storage, whatever the page asks of the old id.
        ASSERT_TRUE(wait_idle());
        const std::size_t service_seen = m_service.requests().size();
        const std::size_t storage_seen = m_storage.requests().size();
        if (stage.upload) {
            EXPECT_EQ(service_requests(test::kConfirmUploadPath), confirms);
            if (stage.code != "DESKTOP_UPLOAD_FAILED") {
                EXPECT_FALSE(m_storage.object(key_of(id)).has_value());
            }
            if (std::string(stage.where) == "begin") {
                EXPECT_EQ(upload_write(id, 0, "x").error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
            } else {
                EXPECT_EQ(upload_finish(id).error_text(), "DESKTOP_UPLOAD_NOT_FOUND");
            }
        } else {
            EXPECT_EQ(download_read(id).error_text(), "DESKTOP_DOWNLOAD_NOT_FOUND");
        }
        EXPECT_EQ(live_uploads(), 0u);
        EXPECT_EQ(live_downloads(), 0u);
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(m_service.requests().size(), service_seen);
        EXPECT_EQ(m_storage.requests().size(), storage_seen);
    }

    // A confirmation that fails is no failure of the upload: the key comes back, with one line.
    serve_normally();
    m_service.route("POST", std::string(test::kConfirmUploadPath),
                    test::answers::trpc_storage_not_configured());
    ScopedDiagCapture capture;
    Result<std::string> key = upload("confirmed", data);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(m_storage.object(*key), data);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{std::string(kConfirmationFailedLine)});
}

TEST_F(EndToEndTest, ATransferWithoutAnHttpClientSendsNothing) {
    start(/*gated=*/false,
          [](const net::NetConfig&, net::OperationTimeouts) -> net::NetResult<net::HttpClient> {
              return net::net_error(net::NetErrorKind::Unavailable, "no libcurl");
          });
    m_storage.put_object(key_of("d"), "x");
    const std::size_t service_seen = m_service.requests().size();
    EXPECT_EQ(upload_begin("u", 1).error_text(), "DESKTOP_HTTP_UNAVAILABLE");
    EXPECT_EQ(download_begin("d", key_of("d")).error_text(), "DESKTOP_HTTP_UNAVAILABLE");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(m_service.requests().size(), service_seen);
    EXPECT_TRUE(m_storage.requests().empty());
    EXPECT_EQ(live_uploads(), 0u);
    EXPECT_EQ(live_downloads(), 0u);
}

}  // namespace
}  // namespace korvane::transfer::testing
