// Domain to ASCII for URL hosts. libidn2 does the UTS #46 mapping, normalisation and the bidi and
// joiner checks. It also applies rules that URLs switch off (hyphen placement, DNS lengths) and
// IDNA2008's stricter repertoire (no symbols such as U+2603), so a domain it refuses for one of
// those reasons is redone label by label, with those rules left to us.

#include <idn2.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/url_encoding.h"
#include "base/url_host.h"
#include "base/url_idna_symbols.h"

namespace korvane::url_detail {

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using IdnString = std::unique_ptr<char, FreeDeleter>;

constexpr int kIdnFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

int idn_to_ascii(const std::string& input, std::string& out) {
    char* raw = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &raw, kIdnFlags);
    IdnString owned(raw);
    if (rc == IDN2_OK) out = ascii_lowercase(owned.get());
    return rc;
}

// Punycode (RFC 3492) parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;

uint32_t adapt_bias(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

uint32_t threshold(uint32_t k, uint32_t bias) {
    return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

// Punycode encoding of one label's code points.
std::string punycode_encode(const std::u32string& input) {
    const auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const uint32_t basic = static_cast<uint32_t>(out.size());
    if (basic > 0) out.push_back('-');
    uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
    while (handled < input.size()) {
        uint32_t m = 0x10FFFF + 1;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n) ++delta;
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                uint32_t t = threshold(k, bias);
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(digit(q));
            bias = adapt_bias(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// Punycode decoding of the part of an A-label after "xn--"; nothing when it is malformed or
// decodes to something that is not a scalar value.
std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    size_t last_hyphen = input.rfind('-');
    size_t start = 0;
    if (last_hyphen != std::string_view::npos) {
        for (size_t k = 0; k < last_hyphen; ++k)
            out.push_back(static_cast<unsigned char>(input[k]));
        start = last_hyphen + 1;
    }
    const auto digit_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0' + 26;
        if (c >= 'a' && c <= 'z') return c - 'a';
        if (c >= 'A' && c <= 'Z') return c - 'A';
        return -1;
    };
    constexpr uint32_t kMax = 0xFFFFFFFF;
    uint32_t n = 0x80, i = 0, bias = 72;
    for (size_t in = start; in < input.size();) {
        uint32_t old_i = i, w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            int digit = digit_value(input[in++]);
            if (digit < 0) return std::nullopt;
            if (static_cast<uint32_t>(digit) > (kMax - i) / w) return std::nullopt;
            i += static_cast<uint32_t>(digit) * w;
            uint32_t t = threshold(k, bias);
            if (static_cast<uint32_t>(digit) < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const uint32_t length = static_cast<uint32_t>(out.size()) + 1;
        bias = adapt_bias(i - old_i, length, old_i == 0);
        if (i / length > kMax - n) return std::nullopt;
        n += i / length;
        i %= length;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::string utf8_of(const std::u32string& code_points) {
    std::string out;
    for (char32_t cp : code_points)
        append_utf8(out, cp);
    return out;
}

// libidn2 refuses a label whose ASCII form exceeds DNS's 63 octets, after every other check has
// passed; URLs set no such limit.
bool is_length_rule(int rc) {
    return rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN;
}

std::optional<std::string> unicode_of_ascii(const std::string& ascii) {
    if (!starts_with_ace_prefix(ascii)) return ascii;
    std::optional<std::u32string> decoded = punycode_decode(std::string_view(ascii).substr(4));
    if (!decoded) return std::nullopt;
    return utf8_of(*decoded);
}

// ASCII digits are left out: a chunk of a right-to-left label must not start with one.
bool is_label_on_its_own(std::string_view code_point) {
    if (code_point.size() == 1) return std::isalpha(static_cast<unsigned char>(code_point[0])) != 0;
    std::string ascii;
    return idn_to_ascii(std::string(code_point), ascii) == IDN2_OK;
}

// Eight code points encode to under 63 octets whatever they are.
constexpr size_t kChunkCodePoints = 8;

// The mapped form of a piece that libidn2 found valid but too long to encode, mapped chunk by chunk.
// A chunk ends only between two code points that libidn2 accepts each as a label on its own: neither
// is a combining mark, so normalisation never joins code points across the cut, and neither is a
// hyphen or joiner whose rules look at its neighbours.
std::optional<std::string> mapped_in_chunks(std::string_view piece) {
    std::string mapped;
    const auto flush = [&](std::string_view chunk) {
        std::string ascii;
        if (idn_to_ascii(std::string(chunk), ascii) != IDN2_OK) return false;
        std::optional<std::string> unicode = unicode_of_ascii(ascii);
        if (!unicode) return false;
        mapped += *unicode;
        return true;
    };
    size_t chunk_start = 0, code_points = 0;
    bool previous_alone = false;
    for (size_t i = 0; i < piece.size();) {
        const size_t start = i;
        next_code_point(piece, i);
        // Only the code points around a possible cut are asked about.
        const bool alone =
            code_points + 1 >= kChunkCodePoints && is_label_on_its_own(piece.substr(start, i - start));
        if (code_points >= kChunkCodePoints && previous_alone && alone) {
            if (!flush(piece.substr(chunk_start, start - chunk_start))) return std::nullopt;
            chunk_start = start;
            code_points = 0;
        }
        previous_alone = alone;
        ++code_points;
    }
    if (!flush(piece.substr(chunk_start))) return std::nullopt;
    return mapped;
}

// The mapped and normalised Unicode form of a hyphen-free piece of a label, through libidn2.
std::optional<std::string> mapped_piece(const std::string& piece) {
    if (piece.empty()) return std::string();
    std::string ascii;
    const int rc = idn_to_ascii(piece, ascii);
    if (is_length_rule(rc)) return mapped_in_chunks(piece);
    if (rc != IDN2_OK) return std::nullopt;
    return unicode_of_ascii(ascii);
}

bool is_kept_as_is(char32_t cp) {
    return cp == U'-' || is_uts46_only_valid(cp);
}

std::u32string code_points_of(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();)
        out.push_back(next_code_point(text, i));
    return out;
}

// A label that libidn2 refused for a rule URLs do not apply (hyphen placement) or for a code point
// that only IDNA2008 refuses: hyphens and those code points are kept as they are, the pieces between
// them are mapped and checked by libidn2, and the whole label is encoded here.
std::optional<std::string> label_by_pieces(std::string_view label) {
    std::string mapped, piece;
    const auto flush = [&] {
        std::optional<std::string> piece_mapped = mapped_piece(piece);
        piece.clear();
        if (!piece_mapped) return false;
        mapped += *piece_mapped;
        return true;
    };
    for (size_t i = 0; i < label.size();) {
        size_t start = i;
        char32_t cp = next_code_point(label, i);
        if (!is_kept_as_is(cp)) {
            piece.append(label.substr(start, i - start));
            continue;
        }
        if (!flush()) return std::nullopt;
        append_utf8(mapped, cp);
    }
    if (!flush()) return std::nullopt;
    if (is_ascii(mapped)) return mapped;
    return "xn--" + punycode_encode(code_points_of(mapped));
}

// libidn2's Punycode decoder also refuses A-labels whose basic part is not letters, digits and
// hyphens, which UTS #46 without the STD3 rules allows.
bool is_relaxed_rule(int rc) {
    return rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN || rc == IDN2_DISALLOWED ||
           rc == IDN2_PUNYCODE_BAD_INPUT;
}

// An A-label that libidn2 refused: valid when its decoded form passes label_by_pieces and encodes
// back to the same A-label. libidn2 checks an A-label's length before anything else, so a long one
// has its decoded form checked as a whole here.
std::optional<std::string> a_label_by_pieces(const std::string& label, int label_rc) {
    std::optional<std::u32string> decoded = punycode_decode(std::string_view(label).substr(4));
    if (!decoded) return std::nullopt;
    const std::string unicode = utf8_of(*decoded);
    if (is_length_rule(label_rc)) {
        std::string ascii;
        const int rc = idn_to_ascii(unicode, ascii);
        if (rc != IDN2_OK && !is_relaxed_rule(rc) && !is_length_rule(rc)) return std::nullopt;
    }
    std::optional<std::string> encoded = label_by_pieces(unicode);
    if (!encoded || *encoded != ascii_lowercase(label)) return std::nullopt;
    return encoded;
}

// Splits on the full stop and the three other code points that UTS #46 maps to it.
std::vector<std::string> split_labels(std::string_view domain) {
    std::vector<std::string> labels(1);
    for (size_t i = 0; i < domain.size();) {
        size_t start = i;
        char32_t cp = next_code_point(domain, i);
        if (cp == U'.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61)
            labels.emplace_back();
        else
            labels.back().append(domain.substr(start, i - start));
    }
    return labels;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool fast = is_ascii(domain);
    if (fast) {
        size_t start = 0;
        while (fast && start <= domain.size()) {
            if (starts_with_ace_prefix(domain.substr(start))) fast = false;
            size_t dot = domain.find('.', start);
            start = dot == std::string_view::npos ? domain.size() + 1 : dot + 1;
        }
    }
    std::string result;
    if (fast) {
        result = ascii_lowercase(domain);
    } else if (domain.find('\0') != std::string_view::npos) {
        // libidn2 takes C strings and would stop at the NUL; the NUL is forbidden in a domain anyway.
        return std::nullopt;
    } else {
        int rc = idn_to_ascii(std::string(domain), result);
        if (is_relaxed_rule(rc) || is_length_rule(rc)) {
            result.clear();
            bool first = true;
            for (const std::string& label : split_labels(domain)) {
                if (!first) result.push_back('.');
                first = false;
                if (starts_with_ace_prefix(label) && !is_ascii(label)) return std::nullopt;
                if (is_ascii(label) && !starts_with_ace_prefix(label)) {
                    result += ascii_lowercase(label);
                    continue;
                }
                std::string ascii;
                int label_rc = idn_to_ascii(label, ascii);
                if (is_relaxed_rule(label_rc) || is_length_rule(label_rc)) {
                    std::optional<std::string> relaxed =
                        is_ascii(label) ? a_label_by_pieces(label, label_rc) : label_by_pieces(label);
                    if (!relaxed) return std::nullopt;
                    ascii = *relaxed;
                } else if (label_rc != IDN2_OK) {
                    return std::nullopt;
                }
                result += ascii;
            }
        } else if (rc != IDN2_OK) {
            return std::nullopt;
        }
    }
    if (result.empty()) return std::nullopt;
    return result;
}

}  // namespace korvane::url_detail
