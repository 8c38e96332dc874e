/*
 * Turns fixed bodies and redirect targets into GET routes of the inner FakeService. Each handler
 * owns its string, so it can answer repeated requests on connection threads long after the
 * registering call has returned.
 */
#include "support/fake_update_server.h"

namespace korvane::test {

void FakeUpdateServer::serve(std::string path, std::string body) {
    m_server.route("GET", std::move(path),
                   [body = std::move(body)](const RecordedRequest&, ResponseWriter& writer) {
                       writer.send(200, body, {{"Content-Type", "application/octet-stream"}});
                   });
}

void FakeUpdateServer::redirect(std::string path, std::string location) {
    m_server.route("GET", std::move(path),
                   [location = std::move(location)](const RecordedRequest&, ResponseWriter& writer) {
                       writer.send(302, "", {{"Location", location}});
                   });
}

}  // namespace korvane::test
