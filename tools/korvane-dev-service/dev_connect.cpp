#include "dev_connect.h"

#include <utility>

#include "base/random_id.h"

namespace korvane::devservice {

namespace {

constexpr std::size_t kMaxDeviceNameCharacters = 80;

// A device name as the hook's credentials take it: 1 to 80 characters, none of them a control
// character (the name is trimmed by the installer, not here).
bool acceptable_device_name(const std::string& name) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        // U+0080 to U+009F are written C2 80 to C2 9F.
        if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return false;
        if ((byte & 0xc0) != 0x80) ++characters;
    }
    return characters >= 1 && characters <= kMaxDeviceNameCharacters;
}

}  // namespace

std::optional<ProcedureAnswer> DevConnect::call(const std::string& user_id, const std::string& procedure,
                                                const Json& input) {
    if (procedure == "aiHandoff.devices") {
        Json listed = Json::array();
        std::lock_guard lock(m_mutex);
        for (const Device& device : m_devices)
            if (device.user_id == user_id) listed.push_back(Json{{"id", device.id}, {"name", device.name}});
        return ProcedureAnswer::success(Json{{"devices", std::move(listed)}});
    }
    if (procedure == "aiHandoff.createDevice") {
        const Json name = input.is_object() ? input.value("deviceName", Json()) : Json();
        if (!name.is_string() || !acceptable_device_name(name.get<std::string>()))
            return ProcedureAnswer::failure("expected {deviceName}: 1 to 80 characters", "BAD_REQUEST", 400);
        // The id and the key hold only characters the hook's credentials accept (letters, digits, "_").
        Device device{user_id, "dev_" + random_id_hex(), name.get<std::string>(), "dk_" + random_id_hex()};
        Json issued{{"deviceId", device.id}, {"deviceKey", device.key}};
        std::lock_guard lock(m_mutex);
        m_devices.push_back(std::move(device));
        return ProcedureAnswer::success(std::move(issued));
    }
    return std::nullopt;
}

std::vector<DevConnect::Device> DevConnect::devices() const {
    std::lock_guard lock(m_mutex);
    return m_devices;
}

}  // namespace korvane::devservice
