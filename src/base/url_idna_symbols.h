// The code points UTS #46 accepts as valid in a domain label while IDNA2008 refuses them (symbols,
// punctuation). Internal to korvane_base; any thread.
#pragma once

namespace korvane::url_detail {

bool is_uts46_only_valid(char32_t code_point);

}  // namespace korvane::url_detail
