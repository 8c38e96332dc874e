#include "commands/command_signatures.h"

#include <cstddef>
#include <string>
#include <string_view>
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

// The rows of the program's own commands, or of the framework's and plugins' (`plugins`).
std::string markdown_rows(const CommandTable& table, bool plugins) {
    std::string rows = "| command | runs | arguments | answer |\n|---|---|---|---|\n";
    for (const CommandTable::Entry* entry : registered_in_order(table)) {
        if (is_plugin_key(entry->name) != plugins) continue;
        const Signature& signature = entry->handler.signature;
        std::string arguments;
        for (const ArgumentSignature& argument : signature.arguments) {
            if (!arguments.empty()) arguments += ", ";
            arguments += "`" + argument.key + "`" + (argument.optional ? "?" : "") + ": " +
                         markdown_cell(argument.type);
        }
        if (arguments.empty()) arguments = "none";
        rows += "| `" + markdown_cell(entry->name) + "` | " + std::string(runs_text(entry->runs)) + " | " +
                arguments + " | " + markdown_cell(signature.answer) + " |\n";
    }
    return rows;
}

// The granted keys that the table does not serve, one row per plugin: its commands in key order.
std::string unserved_rows(const CommandTable& table, const std::vector<std::string>& granted_keys) {
    std::string rows = "| plugin | granted commands that answer \"Command … not found\" |\n|---|---|\n";
    std::string plugin;
    std::string commands;
    const auto end_row = [&] {
        if (!commands.empty()) rows += "| `" + markdown_cell(plugin) + "` | " + commands + " |\n";
        commands.clear();
    };
    for (const std::string& key : granted_keys) {
        if (table.find(key) != nullptr || !is_plugin_key(key)) continue;
        const std::size_t bar = key.find('|');
        const std::string name =
            key.substr(std::string_view("plugin:").size(), bar - std::string_view("plugin:").size());
        if (name != plugin) {
            end_row();
            plugin = name;
        }
        if (!commands.empty()) commands += ", ";
        commands += "`" + markdown_cell(key.substr(bar + 1)) + "`";
    }
    end_row();
    return rows;
}

// Replaces what lies between the block's two marker lines; false when the document has no such block.
Result<bool> replace_block(std::string& document, std::string_view name, const std::string& content) {
    const std::string begin = "<!-- generated: " + std::string(name) + " -->\n";
    const std::string end = "<!-- end generated: " + std::string(name) + " -->";
    const std::size_t from = document.find(begin);
    if (from == std::string::npos) return false;
    const std::size_t inside = from + begin.size();
    const std::size_t to = document.find(end, inside);
    if (to == std::string::npos) return Err("the document lacks the line " + end);
    document.replace(inside, to - inside, content);
    return true;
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
        // A framework or plugin key is no identifier: it is written as a string.
        const std::string key = is_plugin_key(entry->name) ? "\"" + entry->name + "\"" : entry->name;
        out += "  " + key + ": {\n";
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
        "/**\n"
        " * The page API's third parameter of `invoke`. `bytes`, or `into` (a Uint8Array to fill),\n"
        " * asks for the answer's byte arrays as Uint8Arrays (BytesAnswer); with `into` a byte-array\n"
        " * answer is a view of its first bytes, or a fresh array when it is too small. `headers` is\n"
        " * accepted and not passed on.\n"
        " */\n"
        "export interface InvokeOptions {\n"
        "  bytes?: boolean;\n"
        "  into?: Uint8Array;\n"
        "  headers?: Record<string, string> | Headers;\n"
        "}\n"
        "\n"
        "/** The options that ask for byte arrays as Uint8Arrays. */\n"
        "export type BytesOptions = InvokeOptions & ({ bytes: true } | { into: Uint8Array });\n"
        "\n"
        "/**\n"
        " * An answer as it comes with BytesOptions: a byte array (number[] in these declarations) is\n"
        " * a Uint8Array, whether it is the answer or a member of a record (or of a record among its\n"
        " * members; never an element of an array); another array there is an empty Uint8Array when\n"
        " * it is empty.\n"
        " */\n"
        "export type BytesAnswer<T> = T extends number[]\n"
        "  ? Uint8Array\n"
        "  : T extends readonly unknown[]\n"
        "    ? T | Uint8Array\n"
        "    : T extends object\n"
        "      ? { [M in keyof T]: BytesAnswer<T[M]> }\n"
        "      : T;\n"
        "\n"
        "/** The page API's `invoke`, typed by the table above. */\n"
        "export interface Invoke {\n"
        "  <K extends CommandName>(\n"
        "    command: K,\n"
        "    args: Commands[K][\"args\"],\n"
        "    options: BytesOptions,\n"
        "  ): Promise<BytesAnswer<Commands[K][\"answer\"]>>;\n"
        "  <K extends CommandName>(\n"
        "    command: K,\n"
        "    args: Commands[K][\"args\"],\n"
        "    options?: InvokeOptions & { bytes?: false; into?: undefined },\n"
        "  ): Promise<Commands[K][\"answer\"]>;\n"
        "  <K extends CommandName>(\n"
        "    command: K,\n"
        "    args: Commands[K][\"args\"],\n"
        "    options?: InvokeOptions,\n"
        "  ): Promise<Commands[K][\"answer\"] | BytesAnswer<Commands[K][\"answer\"]>>;\n"
        "}\n";
    return out;
}

Result<std::string> update_markdown(std::string_view document, const CommandTable& table,
                                    const std::vector<std::string>& granted_keys) {
    std::string updated(document);
    const bool own = TRY(replace_block(updated, "commands", markdown_rows(table, false)));
    const bool plugins = TRY(replace_block(updated, "plugin-commands", markdown_rows(table, true)));
    TRY(replace_block(updated, "unserved-plugin-commands", unserved_rows(table, granted_keys)));
    if (!own && !plugins) {
        return Err(
            "the document has no line <!-- generated: commands --> or <!-- generated: plugin-commands -->");
    }
    return updated;
}

}  // namespace korvane::commands
