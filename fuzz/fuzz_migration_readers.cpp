// Fuzzes the readers of the migration store's files with arbitrary file texts: the strict JSON
// reader (with and without repeated top-level keys), the run record "pending.json", the manifest
// descriptor and the qualification check. What a reader accepts is written back and read again to
// the same value; a text the unique-key reader accepts, the last-wins reader reads alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strict_json.h"
#include "migration/local_qualification.h"
#include "migration/manifest_descriptor.h"
#include "migration/run_state.h"

namespace {

using namespace korvane;
using namespace korvane::migration;

void check_json_text(std::string_view text) {
    Result<Json> unique = parse_strict_json(text, RepeatedKeys::RefusedAtTop);
    Result<Json> last_wins = parse_strict_json(text, RepeatedKeys::LastWins);
    if (unique && (!last_wins || *unique != *last_wins)) std::abort();
    if (!last_wins) return;
    Result<Json> again = parse_strict_json(last_wins->dump(), RepeatedKeys::LastWins);
    if (!again || *again != *last_wins) std::abort();
    // The check reads any shape of stored qualification without failing.
    (void)check_qualification(*last_wins, "https://korvane.example");
}

void check_pending(std::string_view text) {
    Result<Pending> run = parse_pending(text);
    if (!run) return;
    Result<Pending> again = parse_pending(pending_to_json(*run).dump());
    if (!again || *again != *run) std::abort();
}

void check_manifest_descriptor(std::string_view text) {
    Result<ManifestDescriptor> descriptor = parse_manifest_descriptor(text);
    if (!descriptor) return;
    Result<ManifestDescriptor> again = parse_manifest_descriptor(serialize_manifest_descriptor(*descriptor));
    if (!again || *again != *descriptor) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_json_text(text);
    check_pending(text);
    check_manifest_descriptor(text);
    return 0;
}
