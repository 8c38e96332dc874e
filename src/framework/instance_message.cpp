/*
 * Turns a launch's arguments and folder into one JSON object and reads it back, refusing a bad
 * envelope whole but dropping single bad arguments.
 */
#include "framework/instance_message.h"

#include "base/json.h"
#include "framework/ipc.h"

namespace korvane::fw {

std::string instance_message_text(const std::vector<std::string>& args, const std::string& cwd) {
    // The explicit array keeps `args` an array when there are no arguments; a null there would be
    // refused by the reader.
    Json message = {{"args", Json::array()}, {"cwd", cwd}};
    for (const std::string& arg : args)
        message["args"].push_back(arg);
    return message.dump();
}

std::optional<InstanceMessage> parse_instance_message(std::string_view text) {
    // Exactly 1048576 bytes still pass.
    if (text.size() > kMaxInstanceMessage) return std::nullopt;
    // JSON never holds a NUL byte, and the JSON library would take one for the end of the text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::optional<Json> message = parse_outside_json(text);
    if (!message || !message->is_object()) return std::nullopt;
    const auto args = message->find("args");
    const auto cwd = message->find("cwd");
    if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string())
        return std::nullopt;
    InstanceMessage parsed;
    for (Json& arg : *args) {
        // Moved, since the parsed tree is discarded on return. A skip closes the gap: ["a", 7,
        // "b"] gives a, b.
        if (arg.is_string()) parsed.args.push_back(std::move(arg.get_ref<std::string&>()));
    }
    parsed.cwd = std::move(cwd->get_ref<std::string&>());
    return parsed;
}

}  // namespace korvane::fw
