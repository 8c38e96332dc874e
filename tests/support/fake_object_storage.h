// The loopback fake of the service's object storage for tests: an HTTPS server (a FakeService of its
// own, with its own test CA) for one storage host of the shape the storage URL check accepts,
// "bucket-1.cos.region-1.<provider domain>". A client reaches it through the connect-to mapping and
// the CA that merge_into() adds to a configuration, so the URL, Host header and certificate check
// stay real.
//
// A PUT to "/<key>" stores its body under the key and answers the PUT status (200 unless a test sets
// another, or a PUT fault). A GET of "/<key>" serves the stored object, or 404, shaped by the GET
// fault mode. Every request is recorded as it came off the wire. Signatures are not verified: the
// client's own check requires one, and the storage only has to serve what was stored.
//
// Threads: as FakeService; every public member may be called from any thread. The destructor stops
// the server, releasing stalled handlers and cutting every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_config.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"

namespace korvane::test {

// How a GET of a stored object is answered.
enum class StorageGetFault {
    None,         // 200 with the object and its Content-Length
    ShortBody,    // announces the object's length, sends one byte less, then closes the connection
    LongBody,     // announces the object's length and sends one byte more
    Stall,        // sends the head and the first half of the object, then stalls until release()
    Drop,         // sends the head and the first half of the object, then cuts the connection
    WrongLength,  // announces one byte more than the object holds and sends the object, then closes
    Forbidden,    // 403 with a short body
};

// How a PUT is answered (after its whole body has been read and stored).
enum class StoragePutFault {
    None,   // the PUT status (set_put_status, 200 by default) with an empty body
    Stall,  // stalls before the head until release()
    Drop,   // cuts the connection before the head
};

class FakeObjectStorage {
public:
    FakeObjectStorage();
    FakeObjectStorage(const FakeObjectStorage&) = delete;
    FakeObjectStorage& operator=(const FakeObjectStorage&) = delete;

    // The storage host, e.g. "bucket-1.cos.region-1.storage.example" (the build's provider domain).
    static std::string host();
    std::uint16_t port() const { return m_server.port(); }
    const TestCa& ca() const { return m_server.ca(); }
    // The connect-to entries that send the storage host's port 443 to this server.
    std::vector<std::string> connect_to() const;
    // Adds the connect-to mapping to `config` and makes its trust cover this storage's CA too: the
    // configuration's CA bundle (if any) and this CA are written into one bundle owned by this object,
    // which therefore must outlive every client built from `config`. Proxies are bypassed.
    void merge_into(net::NetConfig& config);

    // "https://<host>/<key>?q-signature=<signature>", a URL the storage URL check accepts for a valid
    // key.
    static std::string signed_url(std::string_view key, std::string_view signature = "test-signature");

    // Stored objects by key (the path without its leading "/").
    void put_object(std::string key, std::string bytes);
    std::optional<std::string> object(std::string_view key) const;
    std::size_t object_count() const;

    void set_get_fault(StorageGetFault fault);
    void set_put_fault(StoragePutFault fault);
    void set_put_status(int status);

    // Every request in arrival order, and the PUT requests alone.
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    std::vector<RecordedRequest> put_requests() const;
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return m_server.wait_for_requests(count, limit);
    }
    // Releases every stalled answer, now and later.
    void release() { m_server.release(); }

private:
    void handle(const RecordedRequest& request, ResponseWriter& writer);

    FakeService m_server;
    TempFolder m_bundle_folder{"korvane-test-storage-ca"};
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_objects;
    StorageGetFault m_get_fault = StorageGetFault::None;
    StoragePutFault m_put_fault = StoragePutFault::None;
    int m_put_status = 200;
    int m_merges = 0;
};

}  // namespace korvane::test
