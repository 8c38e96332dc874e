#include "commands/command_signatures.h"

#include <cstddef>
#include <vector>

namespace korvane::commands {
namespace {

// The registered entries in the order they were added.
std::vector<const CommandTable::Entry*> registered_in_order(const CommandTable& table) {
    return table.entries_in_order();
}

std::string_view runs_text(Runs runs) {
    return runs == Runs::Sync ? "sync" : "task";
}

// A type inside a Markdown table cell: its union bars would end the cell.
std::string markdown_cell(std::string_view text) {
    std::string cell;
    for (char c : text) {
        if (c == '|') cell += '\\';
        cell += c;
    }
    return cell;
}

std::string markdown_rows(const CommandTable& table) {
    std::string rows = "| command | runs | arguments | answer |\n|---|---|---|---|\n";
    for (const CommandTable::Entry* entry : registered_in_order(table)) {
        const Signature& signature = entry->handler.signature;
        std::string arguments;
        for (const ArgumentSignature& argument : signature.arguments) {
            if (!arguments.empty()) arguments += ", ";
            arguments += "`" + argument.key + "`" + (argument.optional ? "?" : "") + ": " +
                         markdown_cell(argument.type);
        }
        if (arguments.empty()) arguments = "none";
        rows += "| `" + entry->name + "` | " + std::string(runs_text(entry->runs)) + " | " + arguments +
                " | " + markdown_cell(signature.answer) + " |\n";
    }
    return rows;
}

// Replaces what lies between the block's two marker lines.
Result<void> replace_block(std::string& document, std::string_view name, const std::string& content) {
    const std::string begin = "<!-- generated: " + std::string(name) + " -->\n";
    const std::string end = "<!-- end generated: " + std::string(name) + " -->";
    const std::size_t from = document.find(begin);
    if (from == std::string::npos) return Err("docs/commands.md lacks the line " + begin);
    const std::size_t inside = from + begin.size();
    const std::size_t to = document.find(end, inside);
    if (to == std::string::npos) return Err("docs/commands.md lacks the line " + end);
    document.replace(inside, to - inside, content);
    return {};
}

}  // namespace

std::string typescript_declarations(const CommandTable& table) {
    std::string out =
        "// Generated from the native command table by tools/command-signatures; do not edit.\n"
        "// Regenerate with scripts/gen-command-signatures (a test fails while this file differs).\n"
        "//\n"
        "// The native commands that this build registers, as pages invoke them through the page API\n"
        "// (docs/page-api.md): each command's arguments and the value its promise resolves with. A\n"
        "// refused call rejects with a string. An optional argument may be left out or given as null.\n"
        "// A command not listed here is answered \"Command {name} not found\".\n"
        "\n"
        "/** A channel the page creates with the page API's `new Channel()` and passes inside args. */\n"
        "export interface Channel {\n"
        "  onmessage: (message: unknown) => void;\n"
        "}\n"
        "\n"
        "export interface Commands {\n";
    for (const CommandTable::Entry* entry : registered_in_order(table)) {
        const Signature& signature = entry->handler.signature;
        std::string args;
        for (const ArgumentSignature& argument : signature.arguments) {
            if (!args.empty()) args += "; ";
            args += argument.key + (argument.optional ? "?: " : ": ") + argument.type;
        }
        out +=
            "  /** Runs " + std::string(entry->runs == Runs::Sync ? "synchronously" : "as a task") + ". */\n";
        out += "  " + entry->name + ": {\n";
        out +=
            "    args: " + (args.empty() ? std::string("Record<string, never>") : "{ " + args + " }") + ";\n";
        out += "    answer: " + signature.answer + ";\n";
        out += "  };\n";
    }
    out +=
        "}\n"
        "\n"
        "export type CommandName = keyof Commands;\n"
        "\n"
        "/** The page API's `invoke`, typed by the table above. */\n"
        "export type Invoke = <K extends CommandName>(\n"
        "  command: K,\n"
        "  args: Commands[K][\"args\"],\n"
        ") => Promise<Commands[K][\"answer\"]>;\n";
    return out;
}

Result<std::string> update_commands_markdown(std::string_view document, const CommandTable& table) {
    std::string updated(document);
    TRY(replace_block(updated, "commands", markdown_rows(table)));
    return updated;
}

}  // namespace korvane::commands
