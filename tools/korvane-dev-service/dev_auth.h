// The dev service's stand-in for the service's accounts and sessions: anybody signs in with any user
// name (the password is not checked), gets a session token in the cookie "better-auth.session_token",
// and the session endpoint answers the session that the cookie names.
//
// The sessions (with their users) live as long as the service, or, once `keep_in` names a file, in
// that file too: a later run of the service reads them back, so a program that signed in earlier is
// still signed in.
//
// Threads: every member from any thread (one lock; the file is written under it).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvane::devservice {

inline constexpr const char* kSessionCookieName = "better-auth.session_token";

struct DevSignIn {
    std::string token;
    Json payload;  // {"session": {...}, "user": {...}} as the session endpoint answers it
};

class DevSessions {
public:
    static constexpr std::chrono::hours kLifetime{24 * 7};
    // More than any person or test signs in; the oldest go first beyond it.
    static constexpr std::size_t kMaxSessions = 1000;

    // Reads the live sessions kept in `file` (a missing or unreadable file holds none; a broken entry
    // is skipped) and keeps every later change there. Its folder must exist. Call before serving.
    Result<void> keep_in(std::filesystem::path file);

    // Fails with a short text when the name is empty (after trimming), longer than 100 bytes or holds
    // control characters. The same name always gives the same user id.
    Result<DevSignIn> sign_in(std::string_view name);
    // The payload of a live session, with its token, or none.
    std::optional<Json> session(const std::string& token) const;
    // The user id of the live session that a Cookie header names, or none.
    std::optional<std::string> user_of_cookie(std::string_view cookie_header) const;
    // Forgets the session; false when there was none.
    bool sign_out(const std::string& token);

private:
    struct Session {
        Json payload;
        std::chrono::system_clock::time_point expires;
    };
    // m_mutex held: writes the live sessions to the file, when there is one (a failure is one line
    // on stderr; the sessions stay in memory).
    void save() const;

    mutable std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;  // by token
    std::filesystem::path m_file;
};

// The user id of a session payload ({"session": ..., "user": {"id": ...}}), or none.
std::optional<std::string> session_user_id(const Json& payload);

// The value of the session cookie in a Cookie header ("a=1; better-auth.session_token=T"), or none.
std::optional<std::string> session_token_from_cookie_header(std::string_view header);

// The Set-Cookie value that stores `token` (Path=/, HttpOnly, Secure, SameSite=Lax, no Domain: a
// host-only cookie of the service host), or that deletes it when `token` is empty.
std::string session_set_cookie(const std::string& token);

}  // namespace korvane::devservice
