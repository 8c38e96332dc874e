/*
 * Keeps a test's object storage in memory: one catch-all route sends the HTTPS server's requests
 * to handle(), which stores PUT bodies in a map and answers GETs from it. Tests reach the same map
 * through put_object() and object(), and set the faults and PUT status that handle() reads at each
 * request. A mutex guards the map and these settings; handle() holds it only while it copies them,
 * so a stalled answer blocks no other call.
 */
#include "support/fake_object_storage.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "korvane/build_config.h"

namespace korvane::test {

namespace {

// A file that cannot be opened reads as empty, which merge_into() treats like a configuration
// without a bundle.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string FakeObjectStorage::host() {
    return std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain;
}

// The server gets the host so that its certificate covers the name; the empty method and kAnyPath
// make one route match every request.
FakeObjectStorage::FakeObjectStorage() : m_server({host()}) {
    m_server.route(
        "", std::string(FakeService::kAnyPath),
        [this](const RecordedRequest& request, ResponseWriter& writer) { handle(request, writer); });
}

std::vector<std::string> FakeObjectStorage::connect_to() const {
    return {host() + ":443:127.0.0.1:" + std::to_string(m_server.port())};
}

void FakeObjectStorage::merge_into(net::NetConfig& config) {
    std::string bundle;
    if (!config.ca_bundle_path.empty()) bundle = read_file(config.ca_bundle_path);
    // Without this newline the last line of the old bundle and the first of the new certificate
    // would run together and break the PEM.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += m_server.ca().ca_cert_pem();
    // A new file per merge, so a bundle an earlier configuration names is never rewritten under it.
    const std::string path =
        (m_bundle_folder.path() / ("bundle-" + std::to_string(m_merges++) + ".pem")).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bundle;
    out.close();
    // Checked after close(), which flushes, so a write that fails late is noticed too.
    if (!out) throw std::runtime_error("fake object storage: cannot write " + path);
    config.ca_bundle_path = path;
    for (std::string& entry : connect_to())
        config.connect_to.push_back(std::move(entry));
    config.proxy = net::ProxyPolicy::Direct;
}

// The key goes in unescaped: "a/b" gives the path "/a/b", which handle() turns back into "a/b"
// without any decoding.
std::string FakeObjectStorage::signed_url(std::string_view key, std::string_view signature) {
    return "https://" + host() + "/" + std::string(key) +
           "?q-sign-algorithm=sha1&q-signature=" + std::string(signature);
}

void FakeObjectStorage::put_object(std::string key, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_objects.insert_or_assign(std::move(key), std::move(bytes));
}

std::optional<std::string> FakeObjectStorage::object(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    // The map's std::less<> compares a string_view directly, so no temporary string is built.
    auto found = m_objects.find(key);
    if (found == m_objects.end()) return std::nullopt;
    return found->second;
}

std::size_t FakeObjectStorage::object_count() const {
    std::lock_guard lock(m_mutex);
    return m_objects.size();
}

void FakeObjectStorage::set_get_fault(StorageGetFault fault) {
    std::lock_guard lock(m_mutex);
    m_get_fault = fault;
}

void FakeObjectStorage::set_put_fault(StoragePutFault fault) {
    std::lock_guard lock(m_mutex);
    m_put_fault = fault;
}

void FakeObjectStorage::set_put_status(int status) {
    std::lock_guard lock(m_mutex);
    m_put_status = status;
}

std::vector<RecordedRequest> FakeObjectStorage::put_requests() const {
    std::vector<RecordedRequest> puts;
    // requests() returns a copy, so moving entries out of it leaves the server's own record whole.
    for (RecordedRequest& request : m_server.requests()) {
        if (request.method == "PUT") puts.push_back(std::move(request));
    }
    return puts;
}

void FakeObjectStorage::handle(const RecordedRequest& request, ResponseWriter& writer) {
    // "/a/b.bin" becomes the key "a/b.bin".
    const std::string key = request.path.empty() ? std::string() : request.path.substr(1);
    if (request.method == "PUT") {
        StoragePutFault fault;
        int status;
        {
            std::lock_guard lock(m_mutex);
            // Stored before the fault is looked at, so the object exists even when the client gets
            // no answer.
            m_objects.insert_or_assign(key, request.body);
            fault = m_put_fault;
            status = m_put_status;
        }
        if (fault == StoragePutFault::Drop) return writer.drop();
        // After release() the PUT gets its normal answer; a wait that ends in another way cuts the
        // connection.
        if (fault == StoragePutFault::Stall && !writer.stall()) return writer.drop();
        writer.send(status, "");
        return;
    }
    if (request.method != "GET") {
        writer.send(405, "");
        return;
    }
    std::optional<std::string> stored;
    StorageGetFault fault;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_objects.find(key);
        // A copy, so the object can be replaced while the old bytes are still being sent.
        if (found != m_objects.end()) stored = found->second;
        fault = m_get_fault;
    }
    // Tested before the lookup's result, so a key that was not stored gets 403 as well; the other
    // faults shape stored objects only.
    if (fault == StorageGetFault::Forbidden) {
        writer.send(403, "<Error><Code>AccessDenied</Code></Error>");
        return;
    }
    if (!stored) {
        writer.send(404, "<Error><Code>NoSuchKey</Code></Error>");
        return;
    }
    const std::string& body = *stored;
    const std::string_view view(body);
    auto head_with_length = [&](std::size_t length) {
        return writer.head(
            200, {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(length)}});
    };
    switch (fault) {
        case StorageGetFault::None:
            head_with_length(body.size()) && writer.write(body);
            return;
        // For 10 bytes it announces 10 and sends 9; an empty object gets its head alone.
        case StorageGetFault::ShortBody:
            // The connection ends cleanly one byte early, as a storage that lost the object's tail would.
            if (head_with_length(body.size()) && !body.empty()) writer.write(view.substr(0, body.size() - 1));
            return writer.drop();
        case StorageGetFault::LongBody:
            head_with_length(body.size()) && writer.write(body) && writer.write("+");
            return;
        // Of 10 bytes, 5 go out before the stall and 5 after release(). One byte halves to 0, so
        // all of it waits.
        case StorageGetFault::Stall:
            if (head_with_length(body.size()) && writer.write(view.substr(0, body.size() / 2)) &&
                writer.stall())
                writer.write(view.substr(body.size() / 2));
            return;
        case StorageGetFault::Drop:
            if (head_with_length(body.size())) writer.write(view.substr(0, body.size() / 2));
            return writer.drop();
        // For 10 bytes it announces 11 and sends 10, so the client still expects one more when the
        // connection ends.
        case StorageGetFault::WrongLength:
            head_with_length(body.size() + 1) && writer.write(body);
            return writer.drop();
        // Answered above; the case is here so that the switch names each fault.
        case StorageGetFault::Forbidden:
            return;
    }
}

}  // namespace korvane::test
