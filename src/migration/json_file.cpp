#include "migration/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace korvane::migration {

namespace {

// Thrown from the parser callback to stop a parse early; never leaves this file.
struct RejectedDocument {};

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;

    // Read errors (a folder in the file's place included) count as an unreadable file.
    std::string text;
    char buffer[8192];
    bool failed = false;
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return text;
}

std::optional<Json> parse_json_text(std::string_view text, TopLevelKeys keys) {
    // The JSON reader skips a byte-order mark silently; the files are written without one, so one at
    // the front means the file is not ours.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

    std::set<std::string> seen_keys;
    auto guard = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // `depth` counts the containers already open around this one.
                if (depth >= kMaxJsonNesting) throw RejectedDocument{};
                break;
            case Json::parse_event_t::key:
                if (keys == TopLevelKeys::MustBeUnique && depth == 1 &&
                    !seen_keys.insert(parsed.get<std::string>()).second) {
                    throw RejectedDocument{};
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const RejectedDocument&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvane::migration
