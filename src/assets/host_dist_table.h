// The table of the built web front end (the folder KORVANE_HOST_DIST), generated at build time into
// the library korvane_host_dist_assets. An empty table while the front end is not built.
#pragma once

#include "assets/embedded_asset_table.h"

namespace korvane::assets {

const EmbeddedAssetTable& host_dist_asset_table();

}  // namespace korvane::assets
