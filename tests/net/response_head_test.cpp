// ResponseHead: the answer's head read line by line as the transport hands it over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_message.h"

namespace korvane::net {
namespace {

ResponseHead read_head(const std::vector<std::string>& lines) {
    ResponseHead head;
    for (const std::string& line : lines)
        head.add_line(line);
    return head;
}

// A continuation of an empty value becomes the value, with no blank before it.
TEST(ResponseHead, KeepsTheFinalBlockWithFoldedValues) {
    const ResponseHead head =
        read_head({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
                   "Set-Cookie : a=b \r\n", "X-Folded: one\r\n", "\t two\r\n", "X-Empty:\r\n", " later\r\n",
                   "no colon\r\n", "\r\n", "Trailer: t\r\n"});
    EXPECT_TRUE(head.done);
    EXPECT_EQ(head.status, 201);
    EXPECT_EQ(head.headers,
              (HeaderList{{"set-cookie", "a=b"}, {"x-folded", "one two"}, {"x-empty", "later"}}));
}

// A status that is not three digits reads as none, so the head never ends on it.
TEST(ResponseHead, StatusIsThreeDigitsOrNone) {
    static const struct {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200}, {"HTTP/2 204", 204}, {"HTTP/1.1 -99 x", 0},
        {"HTTP/1.1 +20 x", 0},    {"HTTP/1.1 20", 0},  {"HTTP/1.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ResponseHead head = read_head({c.line, ""});
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.done, c.status != 0);
    }
}

}  // namespace
}  // namespace korvane::net
