// The service's attachment authorisation for tests: "GET /api/attachments/view?key=..." on a
// FakeService, answered the way the service does: 302 with a Location naming a signed storage URL
// for the requested key, or a refusal (401, 403, another status) that a test sets. The storage URL
// comes from a function of the key, so a test points it at the fake object storage, at another host
// or key, or at something that is no URL at all.
//
// Threads: as FakeService; the handler runs on a connection thread and every member may be called
// from any thread. The handler keeps the shared settings alive, so it may outlive this object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace korvane::test {

class FakeAttachmentView {
public:
    using StorageUrl = std::function<std::string(std::string_view key)>;

    // Registers the route on `service`; `storage_url` names the redirect target of a key.
    FakeAttachmentView(FakeService& service, StorageUrl storage_url);

    // 302 (the default) redirects; any other status answers without a Location and a short body.
    void set_status(int status);
    // Replaces the Location of every later 302; nullopt sends a 302 without one.
    void set_location(std::optional<std::string> location);
    // Every later 302 names the storage URL of its key again.
    void reset_location();
    // The keys asked for so far (decoded from the query), in order.
    std::vector<std::string> keys() const;

private:
    struct Settings {
        std::mutex mutex;
        StorageUrl storage_url;
        int status = 302;
        bool location_fixed = false;
        std::optional<std::string> location;
        std::vector<std::string> keys;
    };
    std::shared_ptr<Settings> m_settings;
};

}  // namespace korvane::test
