// Plain value types shared by the framework contract: geometry, monitors, byte payloads and the URL
// a webview is built with. Values only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace korvane::fw {

using Bytes = std::vector<uint8_t>;

// Physical pixels are device pixels; logical pixels are physical pixels divided by the scale factor of
// the monitor concerned.
template <typename T>
struct PhysicalPosition {
    T x{};
    T y{};
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

template <typename T>
struct PhysicalSize {
    T width{};
    T height{};
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalRect&, const LogicalRect&) = default;

    // Left and top edges inside, right and bottom edges outside.
    bool contains(LogicalPosition point) const {
        return x <= point.x && point.x < x + width && y <= point.y && point.y < y + height;
    }
};

struct Monitor {
    std::string name;
    PhysicalPosition<int32_t> position;  // bounds, physical pixels
    PhysicalSize<uint32_t> size;
    PhysicalPosition<int32_t> work_area_position;  // bounds without panels and docks
    PhysicalSize<uint32_t> work_area_size;
    double scale_factor = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Where a webview loads its first page: an external URL, or a path on the app's own local origin
// "<local scheme>://localhost".
class WebviewUrl {
public:
    enum class Kind { External, App };

    static WebviewUrl external(Url url);
    static WebviewUrl app(std::string path);

    Kind kind() const { return m_kind; }
    const std::optional<Url>& external_url() const { return m_url; }
    const std::string& app_path() const { return m_path; }

    // The absolute URL: the external one, or the path resolved against "<local_scheme>://localhost/".
    Result<Url> resolve(const std::string& local_scheme) const;

private:
    Kind m_kind = Kind::App;
    std::optional<Url> m_url;
    std::string m_path;
};

}  // namespace korvane::fw
