// The message a later launch hands to the first over the single-instance socket: what the sender
// writes reads back, and what arrives is bounded like every other outside JSON.
#include "framework/instance_message.h"

#include <gtest/gtest.h>

#include <string>

#include "base/input_limits.h"

namespace korvane::fw {
namespace {

std::string nested_in_args(std::size_t depth) {
    return R"({"args":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"cwd":"/"})";
}

TEST(InstanceMessage, WhatALaterLaunchSendsReadsBack) {
    const std::vector<std::string> args = {"korvane", "--background", "caf\xC3\xA9", "", "a\"b\\c\n"};
    const std::string text = instance_message_text(args, "/home/u/\xE6\x96\x87");
    std::optional<InstanceMessage> read = parse_instance_message(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(read->args, args);
    EXPECT_EQ(read->cwd, "/home/u/\xE6\x96\x87");
}

TEST(InstanceMessage, OnlyAnObjectWithArgsAndAWorkingFolderIsTaken) {
    const struct {
        const char* text;
        bool taken;
        std::vector<std::string> args;
    } cases[] = {
        {R"({"args":["a",1,null,["b"],"c"],"cwd":"/"})", true, {"a", "c"}},
        {R"({"cwd":"/","args":[],"other":{}})", true, {}},
        {R"({"args":["a"],"args":["b"],"cwd":"/"})", true, {"b"}},
        {R"({"args":["a"],"cwd":"/","cwd":7})", false, {}},
        {R"({"args":"a","cwd":"/"})", false, {}},
        {R"({"args":["a"]})", false, {}},
        {R"(["a"])", false, {}},
        {R"({"args":["a"],"cwd":"/"} x)", false, {}},
        {R"({"args":["\ud800"],"cwd":"/"})", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<InstanceMessage> read = parse_instance_message(c.text);
        ASSERT_EQ(read.has_value(), c.taken);
        if (read) {
            EXPECT_EQ(read->args, c.args);
        }
    }
    // A NUL byte is no end of the text: what follows it counts too.
    EXPECT_FALSE(parse_instance_message(std::string(R"({"args":[],"cwd":"/"})") + '\0' + "[[[").has_value());
}

TEST(InstanceMessage, DepthAndSizeAreBounded) {
    // The message object is the first level.
    EXPECT_TRUE(parse_instance_message(nested_in_args(kMaxJsonDepth - 1)).has_value());
    EXPECT_FALSE(parse_instance_message(nested_in_args(kMaxJsonDepth)).has_value());
    EXPECT_FALSE(parse_instance_message(nested_in_args(400'000)).has_value());

    const std::string padding = R"(,"pad":")";
    const std::string start = R"({"args":[],"cwd":"/")";
    std::string largest =
        start + padding + std::string(kMaxInstanceMessage - start.size() - padding.size() - 2, 'x') + "\"}";
    ASSERT_EQ(largest.size(), kMaxInstanceMessage);
    EXPECT_TRUE(parse_instance_message(largest).has_value());
    largest.insert(largest.size() - 2, "x");
    EXPECT_FALSE(parse_instance_message(largest).has_value());
}

}  // namespace
}  // namespace korvane::fw
