// The calendar import command as a page calls it: the argument record is read strictly and
// otherwise the command always answers that this platform has no calendar to import from.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/command_table.h"
#include "framework/headless/headless_app.h"
#include "integrations/calendar_import.h"
#include "support/test_values.h"

namespace korvane::integrations {
namespace {

#define INVALID_PARAMS "invalid args `params` for command `import_apple_calendar`: "

class CalendarImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::CommandTable table;
        register_calendar_import_command(table);
        commands::Dispatcher dispatcher(std::move(table));
        fw::Builder builder;
        builder.invoke_handler(dispatcher.invoke_handler());
        auto harness = headless::HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        // No caller check: any window and page reach the answer.
        test::open_test_window(m_harness->app(), "quick-add", test::url_of("korvane://localhost/x"));
    }
    void TearDown() override { m_harness.reset(); }

    // The page's own text goes to the command, as a page's message carries it.
    std::string import(const std::string& args_text) {
        headless::Answer answer =
            m_harness->call("quick-add", std::nullopt, "import_apple_calendar", args_text);
        if (answer.ok()) return "resolved " + answer.result;
        return answer.error_text();
    }

    std::unique_ptr<headless::HeadlessApp> m_harness;
};

TEST_F(CalendarImportTest, EveryReadableRecordGetsTheSameRefusal) {
    static const char* const cases[] = {
        R"({"params":{}})",
        R"({"params":[null,null,null,null]})",
        R"({"params":{"start":null,"end":null,"days":null,"calendarIds":null}})",
        R"({"params":{"days":7,"calendarIds":["work"],"color":"blue"}})",
        R"({"params":{"start":"2024-01-01","end":"2024-01-31","days":-9223372036854775808}})",
        // Fields the record does not know may repeat; so may the argument itself, whose last value counts.
        R"({"params":{"color":1,"color":2}})",
        R"({"params":{"days":"x"},"params":{"days":1}})",
    };
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(import(args), "Apple Calendar import is only available on macOS.");
    }
}

TEST_F(CalendarImportTest, AnUnreadableRecordIsRefusedAsInvalidArguments) {
    static const struct {
        const char* args;
        const char* expected;
    } cases[] = {
        {R"({})", INVALID_PARAMS "command import_apple_calendar missing required key params"},
        {R"({"params":null})",
         INVALID_PARAMS "invalid type: null, expected struct AppleCalendarImportParams"},
        {R"({"params":"7 days"})",
         INVALID_PARAMS "invalid type: string \"7 days\", expected struct AppleCalendarImportParams"},
        {R"({"params":{"days":1.5}})", INVALID_PARAMS "invalid type: floating point `1.5`, expected i64"},
        {R"({"params":{"days":9223372036854775808}})",
         INVALID_PARAMS "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"params":{"start":20240101}})",
         INVALID_PARAMS "invalid type: integer `20240101`, expected a string"},
        {R"({"params":{"calendarIds":["a",2]}})",
         INVALID_PARAMS "invalid type: integer `2`, expected a string"},
        {R"({"params":[null,null,null]})",
         INVALID_PARAMS "invalid length 3, expected struct AppleCalendarImportParams with 4 elements"},
        // A field named twice is refused where the repetition comes; a bad value before it comes first.
        {R"({"params":{"days":1,"days":2}})", INVALID_PARAMS "duplicate field `days`"},
        {R"({"params":{"start":"a","end":"b","calendarIds":[],"st\u0061rt":"c"}})",
         INVALID_PARAMS "duplicate field `start`"},
        {R"({"params":{"days":1.5,"days":2}})",
         INVALID_PARAMS "invalid type: floating point `1.5`, expected i64"},
        {R"({"params":{"days":1,"end":false,"days":2}})",
         INVALID_PARAMS "invalid type: boolean `false`, expected a string"},
        // The first value is the one a lenient reader would have dropped.
        {R"({"params":{"start":false,"start":"a"}})",
         INVALID_PARAMS "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(import(c.args), c.expected);
    }
    // Nesting is refused before anything looks for repeated fields, even in a field the record skips.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(import(R"({"params":{"days":1,"days":2,"notes":)" + deep + "}}"),
              INVALID_PARAMS "the value is nested deeper than 127 levels");
}

}  // namespace
}  // namespace korvane::integrations
