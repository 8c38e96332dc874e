// Percent-encode sets, percent-decoding, UTF-8 repair, and application/x-www-form-urlencoded.

#include "base/url_encoding.h"

#include "base/url.h"
#include "base/utf8.h"

namespace korvane::url_detail {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Each set adds its own characters to the set before it; a byte is in `set` when it is in any
// set up to and including it.
bool in_own_additions(unsigned char c, EncodeSet set) {
    switch (set) {
        case EncodeSet::kC0Control:
            // The upper bound takes in DEL and all bytes from 0x80 up, which is why non-ASCII text
            // is encoded under every set.
            return c < 0x20 || c > 0x7E;
        case EncodeSet::kFragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::kQuery:
            // The query set does not contain the fragment set's backtick; handled in in_encode_set.
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::kSpecialQuery:
            return c == '\'';
        case EncodeSet::kPath:
            return c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::kUserinfo:
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                   c == '|';
        case EncodeSet::kComponent:
            return c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
        case EncodeSet::kFormUrlencoded:
            return c == '!' || c == '\'' || c == '(' || c == ')' || c == '~';
    }
    return false;
}

}  // namespace

// Walks the sets from the smallest outwards and stops at the one asked for. For '/', kPath finds
// no match in its own step and answers false, while kUserinfo goes one step further and answers
// true.
bool in_encode_set(unsigned char c, EncodeSet set) {
    if (in_own_additions(c, EncodeSet::kC0Control)) return true;
    if (set == EncodeSet::kC0Control) return false;
    if (set == EncodeSet::kFragment) return in_own_additions(c, EncodeSet::kFragment);
    // Query and everything built on it (the fragment set is a sibling, not an ancestor).
    if (in_own_additions(c, EncodeSet::kQuery)) return true;
    if (set == EncodeSet::kQuery) return false;
    // Answered apart from the chain below, so the apostrophe does not leak into the path, userinfo
    // and component sets. The form set lists it again for itself.
    if (set == EncodeSet::kSpecialQuery) return in_own_additions(c, EncodeSet::kSpecialQuery);
    for (EncodeSet step :
         {EncodeSet::kPath, EncodeSet::kUserinfo, EncodeSet::kComponent, EncodeSet::kFormUrlencoded}) {
        if (in_own_additions(c, step)) return true;
        if (step == set) return false;
    }
    return false;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (!in_encode_set(byte, set)) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    out.push_back('%');
    out.push_back(kHexUpper[byte >> 4]);
    out.push_back(kHexUpper[byte & 0xF]);
}

// '%' joins only at kComponent, so under the smaller sets an existing "%41" passes through
// unchanged, while kComponent turns it into "%2541".
std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        append_percent_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Returns -1 for anything that is not a hex digit, including the negative values a plain char can
// hold.
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        // Both digits must lie inside the input, so a trailing "%4" is copied as it stands.
        // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
            hex_value(input[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i` (the WHATWG decoder's rules: no overlongs, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there starts no such sequence.
size_t well_formed_length(std::string_view s, size_t i, char32_t& cp) {
    // `cp` holds a code point only when the returned length is not 0; on failure it may be unset
    // or half built. `i` must be inside `s`.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lower = 0x80, upper = 0xBF;
    // Leads 0xC0 and 0xC1 could only start overlong forms of ASCII, so the two-byte range begins
    // at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A lower second byte would be an overlong form of something below U+0800; the next line
        // shuts out the surrogates from U+D800.
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // These two bounds keep four-byte forms between U+10000 and U+10FFFF.
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char b = byte(i + k);
        if (b < lower || b > upper) return 0;
        // Only the second byte has a narrowed range; later ones may be any continuation byte.
        lower = 0x80;
        upper = 0xBF;
        // For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

}  // namespace

std::string to_well_formed_utf8(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    size_t i = 0;
    while (i < input.size()) {
        char32_t cp;
        size_t n = well_formed_length(input, i, cp);
        if (n == 0) {
            // One replacement character per maximal ill-formed subpart is close enough here: the
            // exact count only matters for text that was never valid in the first place.
            append_utf8(out, 0xFFFD);
            ++i;
            // Continuation bytes after a bad byte share its replacement character: E2 82 41 gives
            // U+FFFD and then "A".
            while (i < input.size() && (static_cast<unsigned char>(input[i]) & 0xC0) == 0x80 &&
                   well_formed_length(input, i, cp) == 0)
                ++i;
            continue;
        }
        out.append(input.substr(i, n));
        i += n;
    }
    return out;
}

// Needs `i` below the size of `s`. It moves `i` forward by at least one byte even on ill-formed
// input, so a loop over the text ends.
char32_t next_code_point(std::string_view s, size_t& i) {
    char32_t cp = 0;
    size_t n = well_formed_length(s, i, cp);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

}  // namespace korvane::url_detail

namespace korvane {

using url_detail::EncodeSet;

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // `<=` lets an empty input or a trailing '&' produce one empty sequence, which is skipped
    // below. After the last sequence `start` is size + 1, which ends the loop.
    while (start <= input.size()) {
        size_t end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view sequence = input.substr(start, end - start);
        start = end + 1;
        if (sequence.empty()) continue;
        size_t eq = sequence.find('=');
        // Without '=' the whole sequence is the name and the value is empty. Only the first '='
        // splits: "a=b=c" gives "a" and "b=c".
        std::string name(sequence.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
        for (std::string* part : {&name, &value}) {
            // Plus signs turn into spaces before decoding, so that "%2B" survives as a real plus.
            // UTF-8 repair comes last because decoding can create ill-formed bytes.
            for (char& c : *part)
                if (c == '+') c = ' ';
            *part = url_detail::to_well_formed_utf8(url_detail::percent_decode(*part));
        }
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

namespace {

void append_form_encoded(std::string& out, std::string_view text) {
    for (char c : url_detail::to_well_formed_utf8(text)) {
        // Handled before the encode set, which would write a space as "%20". A literal '+' is in
        // the set and becomes "%2B", so parsing can tell the two apart.
        if (c == ' ')
            out.push_back('+');
        else
            url_detail::append_percent_encoded(out, static_cast<unsigned char>(c),
                                               EncodeSet::kFormUrlencoded);
    }
}

}  // namespace

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least its '=', so `out` is empty only before the first one. The
        // pairs ("a", "b c") and ("d", "") give "a=b+c&d=".
        if (!out.empty()) out.push_back('&');
        append_form_encoded(out, name);
        out.push_back('=');
        append_form_encoded(out, value);
    }
    return out;
}

}  // namespace korvane
