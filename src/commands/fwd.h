// The command layer's types that other headers name only by reference or pointer, declared once.
#pragma once

namespace korvane::commands {

class CommandTable;

}  // namespace korvane::commands
