// Small helpers for the dev service's HTTP answers, shared by its route files. Any thread.
#pragma once

#include <httplib.h>

#include "base/json.h"

namespace korvane::devservice {

// A JSON answer that no cache keeps.
inline void answer_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(), "application/json");
}

}  // namespace korvane::devservice
