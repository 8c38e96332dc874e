#include "updater/update_manifest.h"

#include <algorithm>
#include <charconv>

#include "base/input_limits.h"

namespace korvane::updater {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // "0" is a number, "01" is not: two spellings of one version would compare equal yet differ.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

int compare_identifier(const std::string& a, const std::string& b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Numeric identifiers have no leading zeros, so the longer one is the larger.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    int order = a.compare(b);
    return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return Unexpected(std::string("update manifest: \"") + key + "\" is not a text");
    return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

std::string SemVer::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        text += (i == 0 ? "-" : ".") + pre_release[i];
    return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    text = trim(text);
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (std::string_view part : split_dots(text.substr(plus + 1)))
            if (!valid_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    std::vector<std::string_view> core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    SemVer version;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (dash != std::string_view::npos) {
        for (std::string_view part : split_dots(pre)) {
            if (!valid_identifier(part)) return std::nullopt;
            if (all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before the release of the same numbers.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (int order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    if (text.size() > kMaxManifestBytes) return Unexpected("update manifest: too large");
    if (!json_depth_within(text)) return Unexpected("update manifest: nested too deeply");
    Json raw = Json::parse(text, nullptr, false);
    if (raw.is_discarded()) return Unexpected("update manifest: not valid JSON");
    if (!raw.is_object()) return Unexpected("update manifest: not a JSON object");

    UpdateManifest manifest;
    auto version = raw.find("version");
    if (version == raw.end() || !version->is_string())
        return Unexpected("update manifest: \"version\" is missing");
    std::string_view version_text = trim(version->get_ref<const std::string&>());
    auto parsed = parse_semver(version_text);
    if (!parsed)
        return Unexpected("update manifest: \"version\" is not a semantic version: " +
                          clip_quoted_input(version_text));
    manifest.version = *parsed;
    if (!version_text.empty() && (version_text.front() == 'v' || version_text.front() == 'V'))
        version_text.remove_prefix(1);
    manifest.version_text = std::string(version_text);

    auto notes = optional_text(raw, "notes");
    auto pub_date = optional_text(raw, "pub_date");
    auto min_version = optional_text(raw, "minVersion");
    auto urgency = optional_text(raw, "urgency");
    for (const auto* field : {&notes, &pub_date, &min_version, &urgency})
        if (!field->has_value()) return Unexpected(field->error());
    manifest.notes = *notes;
    manifest.pub_date = *pub_date;
    manifest.min_version = *min_version;
    manifest.urgency = *urgency;

    auto platforms = raw.find("platforms");
    if (platforms == raw.end() || !platforms->is_object())
        return Unexpected("update manifest: \"platforms\" is missing");
    auto platform = platforms->find(std::string(kPlatformKey));
    if (platform == platforms->end() || !platform->is_object())
        return Unexpected("update manifest: no \"" + std::string(kPlatformKey) + "\" platform entry");
    auto url = platform->find("url");
    auto signature = platform->find("signature");
    if (url == platform->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return Unexpected("update manifest: the platform entry has no \"url\"");
    if (signature == platform->end() || !signature->is_string() ||
        signature->get_ref<const std::string&>().empty())
        return Unexpected("update manifest: the platform entry has no \"signature\"");
    manifest.url = url->get<std::string>();
    manifest.signature = signature->get<std::string>();
    manifest.raw = std::move(raw);
    return manifest;
}

bool offers_newer(const UpdateManifest& manifest, const SemVer& current) {
    return compare_semver(manifest.version, current) > 0;
}

Json update_record(const UpdateManifest& manifest, const SemVer& current) {
    Json record = Json::object();
    record["version"] = manifest.version_text;
    record["currentVersion"] = current.to_string();
    record["date"] = manifest.pub_date ? Json(*manifest.pub_date) : Json(nullptr);
    if (manifest.notes) record["body"] = *manifest.notes;
    record["rawJson"] = manifest.raw;
    return record;
}

}  // namespace korvane::updater
