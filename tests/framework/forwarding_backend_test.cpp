// A wrapper on ForwardingBackend that changes nothing answers as the backend it wraps, for the calls
// whose defaults in the backend interface would otherwise answer in its place (a usable network, an
// empty clipboard, destruction allowed) as for the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/forwarding_backend.h"
#include "framework/headless/headless_backend.h"

namespace korvane::fw {
namespace {

TEST(ForwardingBackend, AnswersAsTheBackendItWraps) {
    auto owned = std::make_unique<headless::HeadlessBackend>();
    headless::HeadlessBackend& inner = *owned;
    ForwardingBackend wrapper(std::move(owned));

    inner.set_network_available(false);
    EXPECT_FALSE(wrapper.network_available());
    EXPECT_EQ(inner.network_queries(), 1u);

    inner.set_clipboard_text("copied");
    std::optional<std::string> text;
    wrapper.read_clipboard_text(
        [&](Result<std::optional<std::string>> read) { text = read.value_or(std::nullopt); });
    EXPECT_EQ(text, "copied");

    inner.set_clipboard_image(RgbaImage{1, 1, Bytes{1, 2, 3, 4}});
    std::optional<RgbaImage> image;
    wrapper.read_clipboard_image(
        [&](Result<std::optional<RgbaImage>> read) { image = read.value_or(std::nullopt); });
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->rgba, (Bytes{1, 2, 3, 4}));

    inner.fail(headless::Op::DestroyPost, "refused", "main");
    EXPECT_EQ(wrapper.destroy_posting("main").error(), "refused");

    wrapper.restart_process("/opt/korvane/korvane", {"korvane", "--minimized"});
    EXPECT_EQ(inner.restart_executables(), (std::vector<std::filesystem::path>{"/opt/korvane/korvane"}));
    EXPECT_EQ(inner.restarts(), (std::vector<std::vector<std::string>>{{"korvane", "--minimized"}}));
    wrapper.exit_process(3, "bye");
    ASSERT_EQ(inner.exits().size(), 1u);
    EXPECT_EQ(inner.exits()[0].code, 3);
    EXPECT_EQ(inner.exits()[0].message, "bye");
}

}  // namespace
}  // namespace korvane::fw
