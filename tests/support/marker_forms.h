// Objects with a byte marker's members written in forms other than the page API's exact text
// (framework/ipc.h, SideBytes): reordered, spaced, with an escaped key or token, a repeated key, a line
// break, a tab. A web process running other code could send them with a call's token; each names
// buffer 0 and must stay the object it is.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::test {

inline std::vector<std::string> marker_look_alikes(const std::string& token) {
    // The token with its first character written as an escape.
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(token.front()));
    return {
        R"({"token":")" + token + R"(","__BYTES__":0})",
        R"({"__BYTES__": 0,"token":")" + token + "\"}",
        R"({ "__BYTES__":0,"token":")" + token + "\" }",
        R"({"\u005f_BYTES__":0,"token":")" + token + "\"}",
        R"({"__BYTES__":0,"__BYTES__":0,"token":")" + token + "\"}",
        R"({"__BYTES__":0,"token":")" + std::string(first) + token.substr(1) + "\"}",
        R"({"__BYTES__":0,)" + std::string("\n") + R"("token":")" + token + "\"}",
        R"({"__BYTES__":0,"token":")" + token + "\"\t}",
    };
}

}  // namespace korvane::test
