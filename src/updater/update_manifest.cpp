/*
 * Turns the manifest text into a checked UpdateManifest and answers questions about it. Parsing
 * stops at the first fault, so a returned manifest has a valid version and a non-empty url and
 * signature for this platform. The version is kept twice: parsed, for comparing with the running
 * version and the signed one, and as text, for the page's record. Nothing here touches the network
 * or shared state.
 */
#include "updater/update_manifest.h"

#include "base/input_limits.h"
#include "base/outside_json.h"

namespace korvane::updater {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's text, which must outlive it; a text of blanks alone comes
// back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A missing key and an explicit null both give an empty optional, while another type, such as a
// number, is an error rather than being ignored.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return Err(std::string("update manifest: \"") + key + "\" is not a text");
    return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

std::optional<SemVer> parse_update_version(std::string_view text) {
    text = trim(text);
    // One letter at most is dropped, after the trim: " v1.2.0+7 " becomes "1.2.0+7" here and 1.2.0
    // once the build part is cleared.
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    Result<SemVer> version = parse_semver(text);
    if (!version) return std::nullopt;
    version->build.clear();
    return std::move(*version);
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    // Size comes before everything else, so the depth scan and the parser never run over more than
    // the limit.
    if (text.size() > kMaxManifestBytes) return Err("update manifest: too large");
    // The depth is looked at first, so that a deep manifest is refused as such whatever else is wrong.
    if (!json_depth_within(text)) return Err("update manifest: nested too deeply");
    const std::optional<Json> document = parse_outside_json(text);
    if (!document) return Err("update manifest: not valid JSON");
    const Json& raw = *document;
    if (!raw.is_object()) return Err("update manifest: not a JSON object");

    UpdateManifest manifest;
    auto version = raw.find("version");
    if (version == raw.end() || !version->is_string()) return Err("update manifest: \"version\" is missing");
    // This view points into the parsed document, which lives to the end of the function; the copy
    // into the manifest is made below.
    std::string_view version_text = trim(version->get_ref<const std::string&>());
    auto parsed = parse_update_version(version_text);
    if (!parsed)
        return Err("update manifest: \"version\" is not a semantic version: " +
                   clip_quoted_input(version_text));
    manifest.version = *parsed;
    // parse_update_version stripped only its own copy of the view, so the "v" is taken off again
    // for the text kept for the page.
    if (!version_text.empty() && (version_text.front() == 'v' || version_text.front() == 'V'))
        version_text.remove_prefix(1);
    manifest.version_text = std::string(version_text);

    auto notes = optional_text(raw, "notes");
    auto pub_date = optional_text(raw, "pub_date");
    auto min_version = optional_text(raw, "minVersion");
    auto urgency = optional_text(raw, "urgency");
    // All four are tested before one is dereferenced below; when several are wrong, the first in
    // this order is reported.
    for (const auto* field : {&notes, &pub_date, &min_version, &urgency})
        if (!field->has_value()) return Err(field->error());
    manifest.notes = *notes;
    manifest.pub_date = *pub_date;
    manifest.min_version = *min_version;
    manifest.urgency = *urgency;

    auto platforms = raw.find("platforms");
    if (platforms == raw.end() || !platforms->is_object())
        return Err("update manifest: \"platforms\" is missing");
    // Entries for other platforms are neither read nor checked, so a fault in one of them does not
    // refuse the manifest.
    auto platform = platforms->find(std::string(kPlatformKey));
    if (platform == platforms->end() || !platform->is_object())
        return Err("update manifest: no \"" + std::string(kPlatformKey) + "\" platform entry");
    auto url = platform->find("url");
    auto signature = platform->find("signature");
    // Only presence and type are checked here; that the URL is https is enforced when the download
    // requests it.
    if (url == platform->end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return Err("update manifest: the platform entry has no \"url\"");
    if (signature == platform->end() || !signature->is_string() ||
        signature->get_ref<const std::string&>().empty())
        return Err("update manifest: the platform entry has no \"signature\"");
    manifest.url = url->get<std::string>();
    manifest.signature = signature->get<std::string>();
    manifest.raw = std::move(raw);
    return manifest;
}

bool offers_newer(const UpdateManifest& manifest, const SemVer& current) {
    // Strictly greater: an equal version is no update, and an older one is never offered as a
    // downgrade.
    return compare_semver(manifest.version, current) > 0;
}

Result<void> check_signed_version(const UpdateManifest& manifest, std::string_view trusted_comment) {
    std::optional<std::string_view> named;
    std::size_t start = 0;
    while (start < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        const std::string_view field = trusted_comment.substr(start, end - start);
        if (field.starts_with(kSignedVersionField)) {
            // A second field is refused even when it repeats the same version, so the answer never
            // depends on which one is read.
            if (named) return Err("updater: the package's signature names more than one version");
            named = field.substr(kSignedVersionField.size());
        }
        // Steps over one separator. Two in a row give an empty field, which does not match the
        // prefix; after the last field the start passes the end and the loop stops.
        start = end + 1;
    }
    const std::string offered = manifest.version.to_string();
    if (!named)
        return Err("updater: the package's signature names no version; the offered version is " + offered);
    Result<SemVer> signed_for = parse_semver(*named);
    // Equality is required, not just "at least": a package signed for 2.1.0 is refused when the
    // manifest offers 2.0.0.
    if (!signed_for || compare_semver(*signed_for, manifest.version) != 0)
        return Err("updater: the package is signed for version " + clip_quoted_input(*named) +
                   "; the offered version is " + offered);
    return {};
}

Json update_record(const UpdateManifest& manifest, const SemVer& current) {
    Json record = Json::object();
    record["version"] = manifest.version_text;
    record["currentVersion"] = current.to_string();
    // A missing date is written as null, while missing notes leave the "body" key out; the page's
    // declared answer type relies on this difference. The caller adds "rid" afterwards.
    record["date"] = manifest.pub_date ? Json(*manifest.pub_date) : Json(nullptr);
    if (manifest.notes) record["body"] = *manifest.notes;
    record["rawJson"] = manifest.raw;
    return record;
}

}  // namespace korvane::updater
