// A command's signature as the page sees it, derived from its handler's declaration: the JSON
// arguments in reading order with their TypeScript types (injected contexts are not arguments), and
// the answer's type from the body's return type or its declared shape.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/command.h"

namespace korvane::commands {
namespace {

using namespace param;

// Handlers are built from a parameter list and a lambda, and only the signature derived from them
// is compared; no body is run. The first test checks the arguments: names, TypeScript types and
// whether each may be left out. The second checks the answer type, taken from the lambda's return
// type or from a shape given with answers. Mood and Summary supply the names and type text that
// the signatures must repeat.
enum class Mood { Calm, Busy };
// The parameter only selects the overload and its value is unused. The names reappear in this
// order in the type "calm" | "busy".
constexpr std::array<std::string_view, 2> choice_names(Mood) {
    return {"calm", "busy"};
}

struct Summary {
    int count = 0;
};
void to_json(Json& json, const Summary& summary) {
    json = Json{{"count", summary.count}};
}
// The type_identity tag lets the overload be chosen by type without having a Summary object at
// hand.
constexpr std::string_view typescript_type(std::type_identity<Summary>) {
    return "{ count: number }";
}

struct Marker {};

TEST(CommandSignature, ArgumentsAreTheJsonParametersInReadingOrder) {
    // Ten parameters yield six arguments: App, Window, Task and State feed the lambda but leave no
    // entry.
    const Handler handler = commands::handler<App, Window, U64<"generation">, OptionalText<"shortcut">, Task,
                                              Choice<"mood", Mood>, Record<"descriptor", ManifestDescriptor>,
                                              ByteArray<"bytes">, Channel<"channel">, State<Marker>>(
        [](fw::App, fw::WindowHandle, std::uint64_t, std::optional<std::string>,
           std::reference_wrapper<fw::TaskContext>, Mood, ManifestDescriptor, Bytes, fw::Channel,
           Marker&) {});
    // The last member is true only for shortcut, the one optional parameter here.
    const std::vector<ArgumentSignature> expected{
        {"generation", "number", false},       {"shortcut", "string | null", true},
        {"mood", R"("calm" | "busy")", false}, {"descriptor", "{ size: number; sha256: string }", false},
        {"bytes", "number[]", false},          {"channel", "Channel", false},
    };
    EXPECT_EQ(handler.signature.arguments, expected);
    // The lambda returns nothing, which the page sees as null.
    EXPECT_EQ(handler.signature.answer, "null");
}

TEST(CommandSignature, AnswerTypeFollowsTheBodysReturnType) {
    // An optional adds " | null" to the inner type, and a Result wrapper leaves no trace in it.
    const struct {
        const char* what;
        Handler handler;
        const char* answer;
    } cases[] = {
        {"done or failed", handler<App>([](fw::App) -> Result<void> { return {}; }), "null"},
        {"optional number", handler<App>([](fw::App) { return std::optional<std::uint64_t>(); }),
         "number | null"},
        {"optional text",
         handler<App>([](fw::App) -> Result<std::optional<std::string>> { return std::nullopt; }),
         "string | null"},
        {"boolean", handler<App>([](fw::App) { return true; }), "boolean"},
        {"bytes", handler<App>([](fw::App) { return Bytes{}; }), "number[]"},
        {"text list", handler<App>([](fw::App) { return std::vector<std::string>{}; }), "string[]"},
        {"record", handler<App>([](fw::App) -> Result<Summary> { return Summary{}; }), "{ count: number }"},
        {"optional record", handler<App>([](fw::App) { return std::optional<Summary>(); }),
         "{ count: number } | null"},
        {"never answered", handler<App>([](fw::App) -> Result<NoAnswer> { return NoAnswer{}; }), "never"},
        {"declared JSON",
         handler<App>(answers("{ ok: true }"),
                      [](fw::App) {
                          // A Json value says nothing about its shape at compile time, so the type
                          // must come from answers.
                          return Json{{"ok", true}};
                      }),
         "{ ok: true }"},
        {"declared text",
         handler<App>(answers("{ big: number[] }"),
                      [](fw::App) -> Result<JsonText> { return JsonText{"{}"}; }),
         "{ big: number[] }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.handler.signature.answer, c.answer);
        // App is injected, so it must not show up as an argument.
        EXPECT_TRUE(c.handler.signature.arguments.empty());
    }
}

}  // namespace
}  // namespace korvane::commands
