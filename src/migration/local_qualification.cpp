#include "migration/local_qualification.h"

#include "base/atomic_file.h"
#include "base/strict_json.h"
#include "migration/migration_store.h"

namespace korvane::migration {

namespace {

// A member of an object that may itself be missing.
const Json* member(const Json* object, std::string_view key) {
    return object == nullptr ? nullptr : find_member(*object, key);
}

}  // namespace

Json valid_qualification(std::string_view owner_id, std::string_view source_origin, const Json& local_session,
                         std::string_view run_id) {
    Json qualification = Json::object();
    qualification["schemaVersion"] = 1;
    qualification["revoked"] = false;
    qualification["ownerId"] = std::string(owner_id);
    qualification["sourceOrigin"] = std::string(source_origin);
    qualification["localSession"] = local_session;
    qualification["runId"] = std::string(run_id);
    return qualification;
}

Json revoked_qualification() {
    Json qualification = Json::object();
    qualification["schemaVersion"] = 1;
    qualification["revoked"] = true;
    return qualification;
}

Json activation_marker(std::string_view run_id) {
    Json marker = Json::object();
    marker["schemaVersion"] = 1;
    marker["runId"] = std::string(run_id);
    return marker;
}

bool check_qualification(const Json& qualification, std::string_view origin) {
    // The order of the tests matters only for reading; the first failing one decides.
    const Json* schema_version = member(&qualification, "schemaVersion");
    if (schema_version == nullptr || !schema_version->is_number_integer() ||
        schema_version->get<std::int64_t>() != 1) {
        return false;
    }
    const Json* revoked = member(&qualification, "revoked");
    if (revoked == nullptr || !revoked->is_boolean() || revoked->get<bool>()) return false;

    const Json* source_origin = member(&qualification, "sourceOrigin");
    if (source_origin == nullptr || !source_origin->is_string() ||
        source_origin->get_ref<const std::string&>() != origin) {
        return false;
    }
    const Json* owner_id = member(&qualification, "ownerId");
    if (owner_id == nullptr || !owner_id->is_string() || owner_id->get_ref<const std::string&>().empty()) {
        return false;
    }

    const Json* local_session = member(&qualification, "localSession");
    const Json* user_id = member(member(local_session, "user"), "id");
    if (user_id == nullptr || *user_id != *owner_id) return false;
    const Json* session = member(local_session, "session");
    const Json* session_user_id = member(session, "userId");
    if (session_user_id == nullptr || *session_user_id != *owner_id) return false;
    if (session == nullptr || !session->is_object()) return false;
    // The session token lives only in the browser's cookie store; a record that carries one, even
    // an empty one, is not ours.
    return !session->contains("token");
}

Result<Json> load_local_qualification(const MigrationHost& host) {
    std::filesystem::path root = TRY(host.storage_root());
    auto text = read_file(root / kQualificationFile);
    if (!text) return Err("MIGRATION_READ_FAILED");
    Result<Json> qualification = parse_strict_json(*text, RepeatedKeys::LastWins);
    if (!qualification) return Err("MIGRATION_STATE_INVALID");
    if (!check_qualification(*qualification, host.service_origin())) {
        return Err("DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    }
    return std::move(*qualification);
}

Result<void> revoke_local_qualification(const MigrationHost& host) {
    // First and unconditionally: a storage problem must never keep the open windows from learning
    // that the identity is gone.
    host.broadcast_identity_revoked();

    std::filesystem::path root = TRY(host.storage_root());
    std::filesystem::path qualification_file = root / kQualificationFile;
    if (!file_exists(qualification_file) && !file_exists(root / kActivatedFile)) return {};

    Result<void> written = write_json_atomic(qualification_file, revoked_qualification());
    if (written.has_value()) return {};

    // The revoked form could not be written, so take the identity away by deleting what binds it;
    // a later bootstrap then finds no qualification at all.
    if (remove_file_if_present(root / kPendingFile) != RemoveOutcome::Removed) {
        return Err("MIGRATION_REVOCATION_FAILED");
    }
    if (file_exists(qualification_file)) {
        if (remove_file_if_present(qualification_file) != RemoveOutcome::Removed) {
            return Err("MIGRATION_REVOCATION_FAILED");
        }
        if (flush_folder(root) != FlushOutcome::Flushed) return Err("MIGRATION_REVOCATION_FAILED");
    }
    return written;
}

Result<void> continue_legacy_mode(DesktopMigrationState& state, const MigrationHost& host) {
    return with_run_lock(state, [&]() -> Result<void> {
        std::filesystem::path root = TRY(host.storage_root());
        // Once activated, a host never falls back to the remote pages.
        if (file_exists(root / kActivatedFile)) return Err("MIGRATION_LEGACY_FALLBACK_DENIED");
        if (remove_file_if_present(root / kPendingFile) != RemoveOutcome::Removed) {
            return Err("MIGRATION_WRITE_FAILED");
        }
        return clear_cached_run(state);
    });
}

Result<void> qualify_local_host(DesktopMigrationState& state, const MigrationHost& host,
                                std::string_view owner_id, const Json& local_session,
                                std::string_view run_id) {
    return with_run_lock(state, [&]() -> Result<void> {
        std::filesystem::path root = TRY(host.storage_root());
        if (!file_exists(root / kActivatedFile)) return Err("DESKTOP_LOCAL_HOST_NOT_ACTIVATED");

        std::string origin = host.service_origin();
        Json qualification = valid_qualification(owner_id, origin, local_session, run_id);
        if (!check_qualification(qualification, origin)) return Err("MIGRATION_IDENTITY_INVALID");

        // The login replaces whatever run was pending; the cached copy is left as it is.
        if (remove_file_if_present(root / kPendingFile) != RemoveOutcome::Removed) {
            return Err("MIGRATION_WRITE_FAILED");
        }
        return write_json_atomic(root / kQualificationFile, qualification);
    });
}

}  // namespace korvane::migration
