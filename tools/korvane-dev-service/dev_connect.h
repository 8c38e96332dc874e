// The dev service's stand-in for the service's side of connecting a computer's AI tools: the devices
// of each account, each with the key its prompt hook sends. Two procedures of the signed-in user,
// answered through the things' procedure route (dev_things.h), so they batch with any other call:
//
//   aiHandoff.devices                   -> {devices: [{id, name}]}: the account's devices, oldest first
//   aiHandoff.createDevice {deviceName} -> {deviceId, deviceKey}: a new device of the account; a name
//                                          that is empty, over 80 characters or holds a control
//                                          character is refused (400 BAD_REQUEST)
//
// Threads: any (one lock). Lifetime: the service's; nothing is persisted.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dev_things.h"

namespace korvane::devservice {

class DevConnect {
public:
    struct Device {
        std::string user_id;
        std::string id;
        std::string name;
        std::string key;
    };

    // The answer of one of the procedures above for `user_id`; none for any other procedure.
    std::optional<ProcedureAnswer> call(const std::string& user_id, const std::string& procedure,
                                        const Json& input);

    // Every device issued, oldest first (tests).
    std::vector<Device> devices() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Device> m_devices;
};

}  // namespace korvane::devservice
