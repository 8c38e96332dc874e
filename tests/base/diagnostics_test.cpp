/*
 * Checks that parts are joined into one captured line with line breaks turned into spaces: the
 * "\r" and the ' ' after it give two.
 */
#include "base/diagnostics.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Diagnostics, JoinsPartsIntoOneLineWithoutLineBreaks) {
    ScopedDiagCapture capture;
    diag_line("[tray] ", "菜单失败: ", std::string("line one\nline two\r"), ' ', 42, ' ', -7L);
    diag("[desktop-upload] plain");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[tray] 菜单失败: line one line two  42 -7",
                                                         "[desktop-upload] plain"}));
}

}  // namespace
}  // namespace korvane
