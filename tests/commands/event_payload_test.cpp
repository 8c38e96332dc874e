// A page's event payload as the framework's emit command reads it (on the headless backend, with the
// bytes beside the text that a page's typed arrays make): its bound is checked on its text, each
// buffer counted as the array of numbers it makes, before anything is made of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json_bytes.h"
#include "commands/command_table.h"
#include "commands/framework_commands.h"
#include "framework/core_commands.h"
#include "framework/headless/headless_app.h"

namespace korvane::commands {
namespace {

using headless::Answer;
using headless::HeadlessApp;

constexpr const char* kToken = "1234567890-123-45";

class EventPayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandTable table;
        register_framework_commands(table);
        fw::Builder builder;
        builder.plugin_commands(Dispatcher(std::move(table)).invoke_handler())
            .page_emit_policy([this](const std::string&, const fw::Webview&) -> Result<void> {
                ++m_judged;
                return {};
            })
            .setup([](fw::App& app) -> Result<void> {
                auto url = TRY(Url::parse("https://app.korvane.example/today"));
                TRY(fw::WindowBuilder(app, "main", fw::WebviewUrl::external(url)).build());
                return {};
            });
        auto started = HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(started.has_value()) << started.error();
        m_harness = std::move(started).value();
    }

    void TearDown() override {
        if (m_harness) m_harness->stop();
    }

    // "plugin:event|emit" with `payload` (JSON text) and the buffers beside it, as the page API sends it.
    Answer emit(const std::string& payload, std::vector<std::span<const std::uint8_t>> buffers) {
        auto text = std::make_shared<const std::string>(R"({"event":"page:big","payload":)" + payload + "}");
        auto side = std::make_shared<const fw::SideBytes>(fw::SideBytes{nullptr, std::move(buffers), kToken});
        auto answer =
            m_harness->backend().invoke("main", std::nullopt, "plugin:event|emit",
                                        fw::InvokePayload::json_text(fw::SharedText{text, *text}, side));
        return answer.get();
    }

    std::atomic<int> m_judged{0};
    std::unique_ptr<HeadlessApp> m_harness;
};

std::string marker(int index) {
    return R"({"__BYTES__":)" + std::to_string(index) + R"(,"token":")" + kToken + "\"}";
}

// A payload within the bound as text goes out with its bytes as numbers; one byte more is refused
// before the emit policy is asked, that is before the event is built at all, and however large the
// buffer is.
TEST_F(EventPayloadTest, TheBoundIsCheckedOnTheTextWithEachBufferCountedAsItsArray) {
    // {"data":[0,0,...]} is 10 + 2n characters for n zero bytes.
    const std::size_t fits = (fw::detail::kMaxPageEventPayload - 10) / 2;
    const std::vector<std::uint8_t> within(fits, 0);
    const std::vector<std::uint8_t> over(fits + 1, 0);
    const std::vector<std::uint8_t> huge(std::size_t{8} << 20, 255);
    const struct {
        const char* what;
        std::span<const std::uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"at the bound", within, true},
        {"a byte past it", over, false},
        {"8 MiB past it", huge, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_harness->backend().clear_records();
        const int judged = m_judged.load();
        const Answer answer = emit(R"({"data":)" + marker(0) + "}", {c.bytes});
        if (c.accepted) {
            ASSERT_TRUE(answer.ok()) << answer.error.dump();
            const auto emits = m_harness->backend().emits();
            ASSERT_EQ(emits.size(), 1u);
            EXPECT_EQ(emits[0].payload["data"].size(), c.bytes.size());
            EXPECT_EQ(m_judged.load(), judged + 1);
            continue;
        }
        EXPECT_EQ(answer.error_text(), "the event payload is too large");
        EXPECT_EQ(m_judged.load(), judged);
        EXPECT_TRUE(m_harness->backend().emits().empty());
    }
}

// Objects that a web process running other code could write with the call's token, in any form but
// the page API's own, stay the objects they are in the event, however large the buffer they name.
TEST_F(EventPayloadTest, AnObjectInAnyOtherFormThanAMarkersNamesNoBytes) {
    const std::vector<std::uint8_t> big(std::size_t{4} << 20, 1);
    const std::string reordered = std::string(R"({"token":")") + kToken + R"(","__BYTES__":0})";
    const std::string escaped = std::string(R"({"\u005f_BYTES__":0,"token":")") + kToken + "\"}";
    const Answer answer = emit("[" + reordered + "," + escaped + "]", {big});
    ASSERT_TRUE(answer.ok()) << answer.error.dump();
    const auto emits = m_harness->backend().emits();
    ASSERT_EQ(emits.size(), 1u);
    EXPECT_EQ(emits[0].payload, Json::parse("[" + reordered + "," + escaped + "]"));
}

}  // namespace
}  // namespace korvane::commands
