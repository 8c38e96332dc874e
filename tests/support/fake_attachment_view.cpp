/*
 * Answers attachment views with a redirect or a refusal, following settings that a test may change
 * between requests. The route handler and the object share those settings under one mutex, and the
 * handler records each key before it decides on the answer.
 */
#include "support/fake_attachment_view.h"

#include <utility>

#include "base/url.h"

namespace korvane::test {

FakeAttachmentView::FakeAttachmentView(FakeService& service, StorageUrl storage_url)
    : m_settings(std::make_shared<Settings>()) {
    m_settings->storage_url = std::move(storage_url);
    service.route(
        "GET", "/api/attachments/view",
        [settings = m_settings](const RecordedRequest& request, ResponseWriter& writer) {
            std::string key;
            // The first "key" wins; a request without one is recorded as an empty string.
            for (const auto& [name, value] : parse_form_urlencoded(request.query)) {
                if (name == "key") {
                    key = value;
                    break;
                }
            }
            int status = 302;
            std::optional<std::string> location;
            {
                // The storage function runs under this lock, so it must not call back into this
                // object. The answer is sent after the lock is released.
                std::lock_guard lock(settings->mutex);
                settings->keys.push_back(key);
                status = settings->status;
                location =
                    settings->location_fixed ? settings->location : std::optional(settings->storage_url(key));
            }
            if (status != 302) {
                writer.send(status, R"({"error":"refused"})", {{"Content-Type", "application/json"}});
                return;
            }
            net::HeaderList headers;
            if (location) headers.emplace_back("Location", *location);
            writer.send(302, "", std::move(headers));
        });
}

void FakeAttachmentView::set_status(int status) {
    std::lock_guard lock(m_settings->mutex);
    m_settings->status = status;
}

void FakeAttachmentView::set_location(std::optional<std::string> location) {
    std::lock_guard lock(m_settings->mutex);
    // A separate flag is needed because nullopt is itself a valid override: it means a 302 without
    // a Location.
    m_settings->location_fixed = true;
    m_settings->location = std::move(location);
}

void FakeAttachmentView::reset_location() {
    std::lock_guard lock(m_settings->mutex);
    m_settings->location_fixed = false;
    m_settings->location.reset();
}

std::vector<std::string> FakeAttachmentView::keys() const {
    std::lock_guard lock(m_settings->mutex);
    return m_settings->keys;
}

}  // namespace korvane::test
