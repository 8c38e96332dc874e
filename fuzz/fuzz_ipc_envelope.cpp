// Fuzzes the splitter of a page's message envelope. Whatever the page sends, the split must not crash
// or recurse with the input's depth; an accepted message must agree with a DOM parse of the same text
// (the name, the payload kind and value or the marker of bytes beside the text, the last of a
// repeated member winning), and the payload's text must be one JSON value that the framework's
// bounded reader reads like the DOM when it is not nested too deeply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/input_limits.h"
#include "base/json.h"
#include "framework/ipc.h"

namespace {

[[noreturn]] void disagree(const char* what, std::string_view text) {
    std::fprintf(stderr, "disagreement: %s on %zu bytes\n", what, text.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = fw::split_page_message(text);
    if (!message) return 0;

    // Accepted: the DOM of a text that nlohmann can take must say the same. Deep texts are compared
    // through the bounded reader only.
    if (json_depth_within(text)) {
        Json dom = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (dom.is_discarded() || !dom.is_object()) disagree("accepted a text that is no object", text);
        if (!dom.contains("cmd") || dom["cmd"] != message->command) disagree("command name", text);
        const bool bytes = dom.contains("kind") && dom["kind"] == "bytes";
        if (bytes != (message->kind == fw::PagePayloadKind::Bytes)) disagree("payload kind", text);
        if (bytes && dom["payload"].is_object()) {
            // Bytes carried beside the text: the object (a marker) is left whole for the transport
            // that carried them to resolve or refuse.
            auto marker = fw::parse_outside_json(message->payload_text);
            if (!message->bytes_base64.empty() || !marker || *marker != dom["payload"])
                disagree("byte payload marker", text);
        } else if (bytes) {
            if (dom["payload"] != message->bytes_base64) disagree("byte payload text", text);
        } else {
            const Json expected = dom.contains("payload") ? dom["payload"] : Json::object();
            auto payload = fw::parse_outside_json(message->payload_text);
            if (!payload || *payload != expected) disagree("payload", text);
        }
    } else if (message->kind == fw::PagePayloadKind::Json &&
               json_depth_within(message->payload_text) !=
                   fw::parse_outside_json(message->payload_text).has_value()) {
        disagree("depth bound of the payload", text);
    }
    return 0;
}
