// What the front end's window-page walk (frontend_pages_test.cpp) needs beside the program: the dev
// service's request log read as the pages' traffic, a client of the dev service that signs in as the
// walk's user and calls its procedures, and screenshots.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "dev_service.h"
#include "gtk/build_paths.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "support/wait.h"

namespace korvane::gtk::testing::pages {

using namespace std::chrono_literals;

// The dev service's user id for a name (docs/dev-service.md).
inline std::string dev_user_id(const std::string& name) {
    return "dev-" + sha256_hex(name).substr(0, 20);
}

// Waits for `done` up to `timeout`, checking every 100 ms (the state lives in another thread or process).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::poll_until(done, timeout, 100ms);
}

inline int shell(const std::string& command) {
    return std::system(command.c_str());
}

// The pages' requests as the dev service logged them.
class RequestLog {
public:
    explicit RequestLog(const devservice::DevService& service) : m_service(service) {}

    std::size_t count(const std::function<bool(const devservice::DevRequest&)>& match) const {
        std::size_t n = 0;
        for (const auto& request : m_service.api_requests())
            if (match(request)) ++n;
        return n;
    }
    std::size_t size() const { return m_service.api_requests().size(); }
    static bool from_pages(const devservice::DevRequest& request) {
        return request.header("Origin").value_or("").rfind("korvane://", 0) == 0;
    }
    static bool things_list(const devservice::DevRequest& request) {
        return from_pages(request) && request.path.rfind("/api/trpc/", 0) == 0 &&
               request.path.find("things.list") != std::string::npos;
    }
    static bool sync_stream(const devservice::DevRequest& request) {
        return from_pages(request) && request.path == "/api/sync/events";
    }
    // Upserts from the pages whose body holds `text`.
    std::size_t upserts_with(const std::string& text) const {
        return count([&](const devservice::DevRequest& r) {
            return from_pages(r) && r.path.find("things.upsert") != std::string::npos &&
                   r.body.find(text) != std::string::npos;
        });
    }
    std::optional<devservice::DevRequest> last_upsert_with(const std::string& text) const {
        std::optional<devservice::DevRequest> found;
        for (const auto& r : m_service.api_requests())
            if (from_pages(r) && r.path.find("things.upsert") != std::string::npos &&
                r.body.find(text) != std::string::npos)
                found = r;
        return found;
    }
    // Waits until no "/api/" request has arrived for `quiet`, up to `timeout`.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t seen = size();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            if (const std::size_t now_seen = size(); now_seen != seen) {
                seen = now_seen;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }

private:
    const devservice::DevService& m_service;
};

// The walk's own client of the dev service: signs in as the user (the same account the program signs
// in as) and calls procedures with that session, as another device of the account would.
class DevClient {
public:
    explicit DevClient(const std::string& user_name) {
        net::NetConfig config;
        config.ca_bundle_path = build_config::kDevTrustCert;
        config.proxy = net::ProxyPolicy::Direct;
        auto client = net::HttpClient::create(config, {10s, 10s});
        if (client) m_client.emplace(std::move(*client));
        const std::optional<std::pair<int, std::string>> answer =
            send("/desktop-login/sign-in", Json{{"name", user_name}, {"password", "x"}}.dump(), &m_cookie);
        if (!answer || answer->first != 200 || m_cookie.empty())
            ADD_FAILURE() << "the walk's client did not sign in";
    }

    // The answer's data of a procedure ("lists.list"), or none.
    std::optional<Json> call(const std::string& procedure, const Json& input) {
        const std::optional<std::pair<int, std::string>> answer =
            send("/api/trpc/" + procedure, Json{{"json", input}}.dump(), nullptr);
        if (!answer || answer->first != 200) return std::nullopt;
        Json parsed = Json::parse(answer->second, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed["result"]["data"]["json"];
    }

private:
    std::optional<std::pair<int, std::string>> send(const std::string& path, const std::string& body,
                                                    std::string* set_cookie) {
        if (!m_client) return std::nullopt;
        net::Request request;
        request.method = "POST";
        request.url = std::string("https://") + build_config::kServiceHost + path;
        request.headers = {{"Content-Type", "application/json"}};
        if (!m_cookie.empty()) request.headers.emplace_back("Cookie", m_cookie);
        request.body = net::Bytes(body.begin(), body.end());
        auto response = m_client->send(std::move(request), {});
        if (!response) return std::nullopt;
        if (set_cookie != nullptr) {
            for (const auto& [name, value] : response->headers())
                if (name == "set-cookie") *set_cookie = value.substr(0, value.find(';'));
        }
        auto bytes = response->read_to_end();
        if (!bytes) return std::nullopt;
        return std::pair{response->status(), std::string(bytes->begin(), bytes->end())};
    }

    std::optional<net::HttpClient> m_client;
    std::string m_cookie;
};

// A screenshot of the whole X screen into the build's test artifacts (docs/images/ holds copies).
inline void screenshot(const std::string& name) {
    const std::filesystem::path dir = build::kTestArtifactDir;
    std::filesystem::create_directories(dir);
    (void)shell("import -window root '" + (dir / name).string() + "' 2>/dev/null");
}

}  // namespace korvane::gtk::testing::pages
