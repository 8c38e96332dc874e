// The AI-tool connection of this computer, `HandoffCredentials`, kept in
// "~/.korvane/credentials.json": its validation when an install brings new values, its re-use when an
// install brings no key, and the file's text. The key is the device's bearer secret: it goes into
// that file only (written owner-only by the install) and into no message or answer.
// Pure functions apart from reading the stored file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::integrations {

inline constexpr const char* kApiBaseInvalid = "服务器地址无效";
inline constexpr const char* kDeviceIdInvalid = "设备编号无效";
inline constexpr const char* kDeviceKeyInvalid = "连接密钥无效";
inline constexpr const char* kDeviceNameInvalid = "设备名无效";
inline constexpr const char* kNoStoredConnection = "本机没有可用的 Korvane 连接，请重新连接";

struct HandoffCredentials {
    std::string api_base;
    std::string device_id;
    std::string device_name;
    std::string device_key;
    bool operator==(const HandoffCredentials&) const = default;
};

// Checks in this order, the first failure answered: the server address (trimmed; an absolute http or
// https URL with a host and no query, fragment, user name or password; kept in the parser's
// normalised form without trailing "/"), the device id and the key (1 to 128, resp. 256 bytes of ASCII
// letters, digits, "_" and "-", not trimmed), the device name (trimmed; 1 to 80 characters, no
// control character).
Result<HandoffCredentials> validate_handoff_credentials(std::string_view api_base, std::string_view device_id,
                                                        std::string_view device_name,
                                                        std::string_view device_key);

// The credentials an install writes: validated arguments when `device_key` is not blank; otherwise
// the stored connection of the same device id with the new name (kNoStoredConnection when there is
// none, or its values no longer validate; kDeviceNameInvalid stays as it is).
Result<HandoffCredentials> settle_install_credentials(const std::filesystem::path& credentials_file,
                                                      std::string_view api_base, std::string_view device_id,
                                                      std::string_view device_name,
                                                      std::string_view device_key);

// The stored "deviceId" and "deviceName" when they are JSON texts (empty otherwise), for the local
// status; none when the file is missing, unreadable or not JSON.
struct StoredDevice {
    std::string device_id;
    std::string device_name;
};
std::optional<StoredDevice> read_stored_device(const std::filesystem::path& credentials_file);

// {"apiBase", "deviceId", "deviceName", "deviceKey"} in the two-space layout and a final line feed.
std::string render_credentials(const HandoffCredentials& credentials);

}  // namespace korvane::integrations
