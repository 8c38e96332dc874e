// The dev service's stand-in for the service's attachments and its object storage, so that the
// demo's local entry can upload and download for real:
//
// - POST "/api/trpc/attachments.createUploadUrl" ({"json": {thingId, attachmentId, fileName,
//   contentType, size}}) answers a storage key of the signed-in user and a signed upload URL on the
//   storage host; an attachment over the dev quota is refused the way the service refuses it (403
//   FORBIDDEN with the quota figures), and nobody signed in gets 401.
// - POST "/api/trpc/attachments.confirmUpload" answers {"ok": true} once the object is stored.
// - GET "/api/attachments/view?key=..." answers 302 to a signed storage URL for a key of the
//   signed-in user, 401 without a session, 403 for another user's key.
// - PUT and GET of "/<key>" on the storage host keep and serve the objects in memory; a request
//   whose signature is not the one this service gave for the key gets 403.
//
// The storage host, "bucket-1.cos.region-1.<the build's provider domain>", is served by the same
// listener (a client reaches it through its connect-to mapping; the certificate covers it).
//
// Threads: the handlers run on the server's threads; one lock guards the objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
}

namespace korvane::devservice {

class DevSessions;

// The largest attachment the dev service takes, so a person can try the quota refusal.
inline constexpr std::uint64_t kDevAttachmentLimit = 64ull * 1024 * 1024;

class DevAttachments {
public:
    explicit DevAttachments(DevSessions& sessions);

    // "bucket-1.cos.region-1.<provider domain>".
    static std::string storage_host();

    void register_routes(httplib::Server& server);

    // A stored object's bytes, for tests.
    std::optional<std::string> object(std::string_view key) const;
    // Every stored object with how often the storage host served it, for tests.
    struct Stored {
        std::string key;
        std::string content_type;
        std::string bytes;
        std::size_t reads = 0;
    };
    std::vector<Stored> stored() const;

private:
    struct Object {
        std::string content_type;
        std::string bytes;
        std::size_t reads = 0;
    };
    std::string signature(std::string_view key) const;
    std::string signed_url(std::string_view key) const;

    DevSessions& m_sessions;
    const std::string m_secret;
    mutable std::mutex m_mutex;
    std::map<std::string, Object, std::less<>> m_objects;
    // The content type announced for each key by createUploadUrl, until its PUT arrives.
    std::map<std::string, std::string, std::less<>> m_announced;
};

}  // namespace korvane::devservice
