// Fuzzes the argument readers over arbitrary argument text: every reader kind and the four records,
// for a few keys, on the text as a page sends it. Nothing may crash or recurse with the input's
// depth, no refusal may quote more than a bounded part of the input, and for text that nlohmann can
// take within the depth bound, the text path must answer exactly what the parsed path answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/input_limits.h"
#include "base/json.h"
#include "base/json_scanner.h"
#include "commands/arguments.h"

namespace {

using namespace korvane;
using namespace korvane::commands;

constexpr std::array<std::string_view, 3> kChoices{"focusin", "focusout", "compositionend"};
constexpr std::array<std::string_view, 4> kKeys{"a", "b", "request", "__CHANNEL__"};

template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : "error: " + result.error();
}

std::string outcome(const Result<Json>& result) {
    return result ? result->dump() : "error: " + result.error();
}

std::string outcome(const Result<Bytes>& result) {
    return result ? std::to_string(result->size()) + " bytes" : "error: " + result.error();
}

// Every reader on `key`, in one text. An error never quotes more than a few kibibytes (the clip of
// 1 KiB, escaped), whatever the input's size.
std::string read_all(const Arguments& args, std::string_view key) {
    const std::string parts[] = {
        outcome(args.u64(key)),
        outcome(args.optional_u64(key)),
        outcome(args.u32(key)),
        outcome(args.usize(key)),
        outcome(args.boolean(key)),
        outcome(args.text(key)),
        outcome(args.optional_text(key)),
        outcome(args.bytes(key)),
        outcome(args.text_list(key)),
        outcome(args.json(key)),
        outcome(args.choice(key, kChoices)),
        outcome(args.record<DesktopHttpRequest>(key)),
        outcome(args.record<UploadMetadata>(key)),
        outcome(args.record<ManifestDescriptor>(key)),
        outcome(args.record<AppleCalendarImportParams>(key)),
    };
    std::string all;
    for (const std::string& part : parts) {
        if (part.rfind("error: ", 0) == 0 && part.size() > 8 * kMaxQuotedInput) {
            std::fprintf(stderr, "refusal of %zu bytes\n", part.size());
            std::abort();
        }
        all += part;
        all += '\n';
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Payload raw = Payload::from_text(text);
    // nlohmann reads "-0" as the integer 0 while the byte reader's own scan takes it as floating
    // point; both texts are documented, so such inputs are only checked for crashes and sizes.
    const bool comparable =
        is_valid_json(text) && json_depth_within(text) && text.find("-0") == std::string::npos;
    Json dom;
    if (comparable) dom = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const Payload parsed = Payload::from_json(comparable && !dom.is_discarded() ? dom : Json());
    for (std::string_view key : kKeys) {
        const std::string from_text = read_all(Arguments("fuzz", raw), key);
        if (!comparable || dom.is_discarded()) continue;
        if (from_text != read_all(Arguments("fuzz", parsed), key)) {
            std::fprintf(stderr, "text and parsed paths disagree on key %s:\n%s", std::string(key).c_str(),
                         from_text.c_str());
            std::abort();
        }
    }
    return 0;
}
