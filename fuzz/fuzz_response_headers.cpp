// Fuzzes the reading of an answer's head with arbitrary lines as the transport hands them over
// (split after each '\n'): names come out in lower case without a colon, names and values without
// blanks around them, the status as at most three digits, and nothing changes once the head ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_message.h"

namespace {

bool has_outer_blank(std::string_view text) {
    return !text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    korvane::net::ResponseHead head;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
        const bool was_done = head.done;
        const std::size_t count = head.headers.size();
        const int status = head.status;
        head.add_line(input.substr(0, length));
        if (was_done && (!head.done || head.headers.size() != count || head.status != status)) std::abort();
        input.remove_prefix(length);
    }
    if (head.status < 0 || head.status > 999) std::abort();
    if (head.done && head.status < 200 && head.status != 101) std::abort();
    for (const auto& [name, value] : head.headers) {
        if (has_outer_blank(name) || has_outer_blank(value)) std::abort();
        for (char c : name) {
            if ((c >= 'A' && c <= 'Z') || c == ':' || c == '\n') std::abort();
        }
        if (value.find('\n') != std::string_view::npos) std::abort();
    }
    return 0;
}
