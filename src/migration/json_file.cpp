#include "migration/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/input_limits.h"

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
    // The JSON reader stops at a NUL byte as if the text ended there; JSON text never holds one, so
    // whatever follows it would otherwise go unread.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Refused before anything is built, so the value is always safe to copy and write recursively.
    if (!json_depth_within(text)) return std::nullopt;

    std::set<std::string> seen_keys;
    auto guard = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // `depth` counts the containers open around the key: 1 is a member of the top-level object.
        if (event == Json::parse_event_t::key && keys == TopLevelKeys::MustBeUnique && depth == 1 &&
            !seen_keys.insert(parsed.get<std::string>()).second) {
            throw RejectedDocument{};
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
