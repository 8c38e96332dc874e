/*
 * Turns a bare user name into a session payload, held under a random token in a map that can be
 * mirrored to a JSON file. A sign-in drops ended sessions, stores the new one and saves; later
 * requests bring the token back in a Cookie header, which is resolved from header to token to
 * payload to user id. The map and the file path share one mutex, and save relies on its caller
 * holding it. Until keep_in has set a path, save returns without writing.
 */
#include "dev_auth.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/atomic_file.h"
#include "base/random_id.h"
#include "base/sha256.h"
#include "base/strict_json.h"

namespace korvane::devservice {

namespace {

// Counted in bytes after trimming, so a UTF-8 "é" uses two of the hundred.
constexpr std::size_t kMaxNameBytes = 100;

// "2026-12-14T08:00:00.000Z", as the service writes its dates.
std::string iso_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // The milliseconds are literal zeros, since time_t carries whole seconds. The text takes 24
    // characters plus the terminator, which fits the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// Returns a view into the caller's text, so the result must not outlive it. Text made only of
// spaces and tabs becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Far more than kMaxSessions sessions take.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

// The cast drops the fraction, so a session read back from the file can end up to a second earlier
// than it did in memory.
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

Result<void> DevSessions::keep_in(std::filesystem::path file) {
    std::lock_guard lock(m_mutex);
    // Set before the read, so that a missing file still becomes the target of later saves.
    m_file = std::move(file);
    Expected<std::string, FileError> text = read_file(m_file, kMaxFileBytes);
    if (!text) {
        if (text.error().is_not_found()) return {};
        return Err("cannot read " + m_file.string() + ": " + text.error().text);
    }
    Result<Json> kept = parse_strict_json(*text, RepeatedKeys::Marked);
    // Text that does not parse or lacks the "sessions" array counts as holding none; the next save
    // replaces it.
    if (!kept || !kept->is_object() || !kept->contains("sessions") || !(*kept)["sessions"].is_array())
        return {};
    const auto now = std::chrono::system_clock::now();
    for (const Json& entry : (*kept)["sessions"]) {
        if (!entry.is_object() || !entry.contains("token") || !entry["token"].is_string() ||
            !entry.contains("expires") || !entry["expires"].is_number_integer() ||
            !entry.contains("payload") || !entry["payload"].is_object())
            continue;
        const std::chrono::system_clock::time_point expires{
            std::chrono::seconds(entry["expires"].get<std::int64_t>())};
        // An ended session is only left out of memory here; its entry leaves the file with the
        // next save.
        if (expires <= now) continue;
        m_sessions[entry["token"].get<std::string>()] = Session{entry["payload"], expires};
    }
    return {};
}

// Rewrites the whole file from the map on each change, so the cost grows with the number of
// sessions, not with the size of the change.
void DevSessions::save() const {
    if (m_file.empty()) return;
    Json sessions = Json::array();
    for (const auto& [token, session] : m_sessions) {
        Json entry = Json::object();
        entry["token"] = token;
        entry["expires"] = seconds_since_epoch(session.expires);
        entry["payload"] = session.payload;
        sessions.push_back(std::move(entry));
    }
    Json kept = Json::object();
    kept["sessions"] = std::move(sessions);
    AtomicWriteOptions owner_only;
    // Owner access only, because a token in this file is enough to act as its user.
    owner_only.mode = 0600;
    if (auto written = write_file_atomically(m_file, kept.dump(), owner_only); !written) {
        std::fprintf(stderr, "dev service: cannot keep the sessions in %s: %s\n", m_file.c_str(),
                     written.error().error.text.c_str());
    }
}

Result<DevSignIn> DevSessions::sign_in(std::string_view raw_name) {
    const std::string_view name = trim(raw_name);
    if (name.empty()) return Err("a user name is needed");
    if (name.size() > kMaxNameBytes) return Err("the user name is too long");
    // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return Err("the user name holds control characters");
    }
    const auto now = std::chrono::system_clock::now();
    const auto expires = now + kLifetime;
    // Derived from the trimmed name alone, so " ann " and "ann" are one user while "Ann" is
    // another. Twenty hex digits keep 80 bits of the hash.
    const std::string user_id = "dev-" + sha256_hex(name).substr(0, 20);
    // Random, unlike the user id, so signing in twice with one name gives two sessions that end
    // independently.
    const std::string token = random_id_hex();

    // Members in the order the service sends them; the session's token is part of the answer.
    Json session = Json::object();
    session["id"] = "dev-session-" + random_id_hex();
    session["userId"] = user_id;
    session["expiresAt"] = iso_time(expires);
    session["createdAt"] = iso_time(now);
    session["updatedAt"] = iso_time(now);
    session["token"] = token;
    Json user = Json::object();
    user["id"] = user_id;
    user["name"] = std::string(name);
    user["email"] = user_id + "@dev.example";
    user["emailVerified"] = true;
    user["image"] = nullptr;
    user["createdAt"] = iso_time(now);
    user["updatedAt"] = iso_time(now);
    Json payload = Json::object();
    payload["session"] = std::move(session);
    payload["user"] = std::move(user);

    std::lock_guard lock(m_mutex);
    // Sessions that have ended, and beyond the bound the one that ends first, make room.
    std::erase_if(m_sessions, [&](const auto& entry) { return entry.second.expires <= now; });
    // With 1000 live sessions, one is erased and the insert below brings the count back to 1000.
    if (m_sessions.size() >= kMaxSessions) {
        m_sessions.erase(std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    // The payload is copied here because the answer below moves it out.
    m_sessions[token] = Session{payload, expires};
    save();
    return DevSignIn{token, std::move(payload)};
}

// Returns a copy made under the lock, so the caller can use it after a sign-out. An ended session
// answers none but stays in the map until the next sign-in erases it.
std::optional<Json> DevSessions::session(const std::string& token) const {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(token);
    if (it == m_sessions.end() || it->second.expires <= std::chrono::system_clock::now()) return std::nullopt;
    return it->second.payload;
}

// Takes no lock of its own: session() locks the mutex, which is not recursive, so holding it here
// would deadlock.
std::optional<std::string> DevSessions::user_of_cookie(std::string_view cookie_header) const {
    std::optional<std::string> token = session_token_from_cookie_header(cookie_header);
    std::optional<Json> payload = token ? session(*token) : std::nullopt;
    return payload ? session_user_id(*payload) : std::nullopt;
}

bool DevSessions::sign_out(const std::string& token) {
    std::lock_guard lock(m_mutex);
    if (m_sessions.erase(token) == 0) return false;
    save();
    return true;
}

std::optional<std::string> session_user_id(const Json& payload) {
    auto user = payload.find("user");
    if (user == payload.end() || !user->is_object()) return std::nullopt;
    auto id = user->find("id");
    if (id == user->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::optional<std::string> session_token_from_cookie_header(std::string_view header) {
    // The "=" is part of the prefix, so a cookie whose name merely starts with this one does not
    // match.
    const std::string prefix = std::string(kSessionCookieName) + "=";
    while (!header.empty()) {
        // For "a=1; better-auth.session_token=T" the first ";" is at 3: the pair "a=1" fails, four
        // characters go, and trimming removes the space before the next pair. Without a ";" the
        // rest of the header is the last pair.
        const std::size_t end = header.find(';');
        std::string_view pair = trim(header.substr(0, end));
        if (pair.substr(0, prefix.size()) == prefix) return std::string(pair.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string session_set_cookie(const std::string& token) {
    const std::string attributes = "; Path=/; HttpOnly; Secure; SameSite=Lax";
    if (token.empty()) return std::string(kSessionCookieName) + "=" + attributes + "; Max-Age=0";
    // Seven days give Max-Age=604800, so the browser drops the cookie at about the time the
    // session ends.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(DevSessions::kLifetime).count();
    return std::string(kSessionCookieName) + "=" + token + attributes +
           "; Max-Age=" + std::to_string(seconds);
}

}  // namespace korvane::devservice
