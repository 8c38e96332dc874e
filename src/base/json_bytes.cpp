#include "base/json_bytes.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/json_scanner.h"

namespace korvane {

namespace {

ByteArrayError syntax_error(const JsonScanner& scanner) {
    return {ByteArrayFault::Syntax, 0, json_syntax_reason(scanner.offset())};
}

// An element fault only counts once the whole text is known to be valid JSON.
Unexpected<ByteArrayError> element_fault(std::string_view text, ByteArrayError fault) {
    JsonScanner whole(text);
    if (!whole.validate()) return Err(syntax_error(whole));
    return Err(std::move(fault));
}

// The decimal text of every byte followed by a comma, padded to four characters so that each can be
// copied with one fixed-size copy.
struct ByteTexts {
    char text[256][4];
    std::uint8_t length[256];
    constexpr ByteTexts() : text{}, length{} {
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
            if (b >= 10) text[b][n++] = static_cast<char>('0' + b / 10 % 10);
            text[b][n++] = static_cast<char>('0' + b % 10);
            text[b][n] = ',';
            length[b] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

constexpr ByteTexts g_byte_texts;

// For each set of eight places (a bit each), the places in order, one a byte: the shuffle that packs
// the bytes at those places to the front.
constexpr std::array<std::uint64_t, 256> g_packed_places = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned places = 0; places < 256; ++places) {
        unsigned packed = 0;
        for (unsigned place = 0; place < 8; ++place) {
            if ((places & (1u << place)) == 0) continue;
            table[places] |= static_cast<std::uint64_t>(place) << (8 * packed++);
        }
    }
    return table;
}();

// Each byte of `x` moved up by `Places` places across the whole register, zeros shifted in.
template <int Places>
__attribute__((target("avx2"), always_inline)) inline __m256i shifted_up(__m256i x) {
    return _mm256_alignr_epi8(x, _mm256_permute2x128_si256(x, x, 0x08), 16 - Places);
}

// The places of the bytes of `x` with their top bit set, a bit each.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t places_of(__m256i x) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
}

// The bytes of `half` at the places set in `ends` (sixteen bits), in order, written at `out`, which
// has room for eight more; answers the place after them.
__attribute__((target("avx2"), always_inline)) inline std::uint8_t* pack_ends(std::uint8_t* out, __m128i half,
                                                                              std::uint32_t ends) {
    const std::uint32_t low = ends & 0xFF;
    const std::uint32_t high = ends >> 8;
    const __m128i packed = _mm_shuffle_epi8(
        half, _mm_set_epi64x(static_cast<long long>(g_packed_places[high] + 0x0808080808080808u),
                             static_cast<long long>(g_packed_places[low])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    out += __builtin_popcount(low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(packed, 8));
    return out + __builtin_popcount(high);
}

// read_plain_bytes's sixteen characters at once (see there), thirty-two at once where the processor
// has the instructions, the block's values packed by a shuffle rather than taken one element at a
// time (the two together read twice as fast as sixteen; either alone, a few percent to a sixth
// faster). Reads blocks from `p`, an element's start, while at least 48 characters are left (the room
// `out` has then covers the packing's eight bytes past the last element), until a block is no plain
// run; answers where it stopped: an element's start, or just past the closing bracket with `closed`
// set.
__attribute__((target("avx2"))) const char* read_wide_blocks(const char* p, const char* end,
                                                             std::uint8_t*& out, bool& closed) {
    while (end - p >= 48) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const std::uint32_t close = places_of(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(']')));
        const __m256i value_of = _mm256_sub_epi8(block, _mm256_set1_epi8('0'));
        const __m256i zero = _mm256_setzero_si256();
        const __m256i digit = _mm256_cmpeq_epi8(_mm256_subs_epu8(value_of, _mm256_set1_epi8(9)), zero);
        std::uint32_t separators = places_of(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(','))) | close;
        if (close != 0) separators &= (close & (0u - close)) * 2 - 1;
        if (separators == 0) break;
        const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(separators));
        const std::uint32_t run = (2u << last) - 1;
        if (((places_of(digit) | separators) & run) != run) break;
        // The digits, values and checks of the sixteen-character way, over thirty-two.
        const __m256i one = shifted_up<1>(digit);
        const __m256i two = _mm256_and_si256(one, shifted_up<2>(digit));
        const __m256i three = _mm256_and_si256(two, shifted_up<3>(digit));
        const __m256i four = _mm256_and_si256(three, shifted_up<4>(digit));
        const __m256i ones = _mm256_and_si256(shifted_up<1>(value_of), one);
        const __m256i tens = _mm256_and_si256(shifted_up<2>(value_of), two);
        const __m256i hundreds = _mm256_and_si256(shifted_up<3>(value_of), three);
        const __m256i tens2 = _mm256_add_epi8(tens, tens);
        const __m256i tens8 = _mm256_add_epi8(_mm256_add_epi8(tens2, tens2), _mm256_add_epi8(tens2, tens2));
        const __m256i below_hundred = _mm256_add_epi8(_mm256_add_epi8(tens8, tens2), ones);
        const __m256i hundreds4 =
            _mm256_add_epi8(_mm256_add_epi8(hundreds, hundreds), _mm256_add_epi8(hundreds, hundreds));
        const __m256i hundreds16 =
            _mm256_add_epi8(_mm256_add_epi8(hundreds4, hundreds4), _mm256_add_epi8(hundreds4, hundreds4));
        const __m256i hundreds32 = _mm256_add_epi8(hundreds16, hundreds16);
        const __m256i hundreds96 = _mm256_add_epi8(_mm256_add_epi8(hundreds32, hundreds32), hundreds32);
        const __m256i value = _mm256_add_epi8(_mm256_add_epi8(hundreds96, hundreds4), below_hundred);
        const __m256i lead_zero =
            _mm256_or_si256(_mm256_andnot_si256(three, _mm256_and_si256(two, _mm256_cmpeq_epi8(tens, zero))),
                            _mm256_and_si256(three, _mm256_cmpeq_epi8(hundreds, zero)));
        const __m256i hundreds_over_two = _mm256_andnot_si256(
            _mm256_cmpeq_epi8(_mm256_subs_epu8(hundreds, _mm256_set1_epi8(2)), zero), three);
        const __m256i two_hundred_over_55 = _mm256_and_si256(
            _mm256_cmpeq_epi8(hundreds, _mm256_set1_epi8(2)),
            _mm256_andnot_si256(
                _mm256_cmpeq_epi8(_mm256_subs_epu8(below_hundred, _mm256_set1_epi8(55)), zero), three));
        const __m256i bad = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(one, zero), four),
            _mm256_or_si256(lead_zero, _mm256_or_si256(hundreds_over_two, two_hundred_over_55)));
        if ((places_of(bad) & separators) != 0) break;
        out = pack_ends(out, _mm256_castsi256_si128(value), separators & 0xFFFF);
        out = pack_ends(out, _mm256_extracti128_si256(value, 1), separators >> 16);
        p += last + 1;
        if (p[-1] == ']') {
            closed = true;
            return p;
        }
    }
    return p;
}

bool has_wide_blocks() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

Expected<std::vector<std::uint8_t>, ByteArrayError> decode_byte_array(std::string_view text) {
    JsonScanner scanner(text);
    scanner.skip_ws();
    if (scanner.peek() != '[') {
        std::string found;
        if (!scanner.describe_value(found)) return Err(syntax_error(scanner));
        scanner.skip_ws();
        if (!scanner.at_end()) return Err(syntax_error(scanner));
        return Err(
            ByteArrayError{ByteArrayFault::NotArray, 0, "invalid type: " + found + ", expected a sequence"});
    }

    // Every element after the first follows a comma, and every element with its comma takes at least
    // two characters, so this bounds the count without a first pass over the numbers.
    const std::size_t commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    const std::size_t capacity = std::min(commas + 1, text.size() / 2 + 1);
    std::vector<std::uint8_t> bytes(capacity);
    std::uint8_t* out = bytes.data();
    std::size_t count = 0;

    const char* p = scanner.m_p + 1;
    const char* const end = scanner.m_end;
    while (p != end && is_json_space(*p))
        ++p;
    if (p != end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            if (count == capacity) {
                scanner.m_p = p;
                return Err(syntax_error(scanner));
            }
            // The common element: one to three digits without a leading zero, then no other part of a
            // number. Everything else takes the exact path below.
            bool fast = false;
            if (p != end && is_ascii_digit(*p)) {
                unsigned value = static_cast<unsigned>(*p - '0');
                const char* q = p + 1;
                if (value != 0 && q != end && is_ascii_digit(*q)) {
                    value = value * 10 + static_cast<unsigned>(*q++ - '0');
                    if (q != end && is_ascii_digit(*q))
                        value = value * 10 + static_cast<unsigned>(*q++ - '0');
                }
                if (value <= 255 && (q == end || !continues_json_number(*q))) {
                    out[count++] = static_cast<std::uint8_t>(value);
                    p = q;
                    fast = true;
                }
            }
            if (!fast) {
                scanner.m_p = p;
                const std::size_t index = count;
                char c = scanner.peek();
                if (c == '-' || is_ascii_digit(c)) {
                    Number number;
                    if (!scanner.scan_number(&number)) return Err(syntax_error(scanner));
                    if (number.kind == NumberKind::Unsigned && number.magnitude <= 255) {
                        out[count++] = static_cast<std::uint8_t>(number.magnitude);
                    } else {
                        const bool is_float = number.kind == NumberKind::Float;
                        return element_fault(
                            text,
                            {is_float ? ByteArrayFault::ElementFloat : ByteArrayFault::ElementOutOfRange,
                             index,
                             (is_float ? "invalid type: " : "invalid value: ") +
                                 JsonScanner::describe_number(number) + ", expected u8"});
                    }
                } else {
                    std::string found;
                    if (!scanner.describe_value(found)) return Err(syntax_error(scanner));
                    return element_fault(text, {ByteArrayFault::ElementWrongType, index,
                                                "invalid type: " + found + ", expected u8"});
                }
                p = scanner.m_p;
            }
            // Separator.
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_json_space(*p))
                    ++p;
                continue;
            }
            while (p != end && is_json_space(*p))
                ++p;
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_json_space(*p))
                    ++p;
                continue;
            }
            if (p != end && *p == ']') {
                ++p;
                break;
            }
            scanner.m_p = p;
            return Err(syntax_error(scanner));
        }
    }
    scanner.m_p = p;
    scanner.skip_ws();
    if (!scanner.at_end()) return Err(syntax_error(scanner));
    bytes.resize(count);
    return bytes;
}

const char* read_plain_bytes(const char* start, const char* end, std::uint8_t* out, std::size_t& count) {
    std::uint8_t* const first = out;
    const char* p = start + 1;
    const auto skip_ws = [&p, end] {
        while (p != end && is_json_space(*p))
            ++p;
    };
    skip_ws();
    if (p != end && *p == ']') {
        count = 0;
        return p + 1;
    }
    static const bool wide_blocks = has_wide_blocks();
    for (;;) {
        if (wide_blocks) {
            bool closed = false;
            p = read_wide_blocks(p, end, out, closed);
            if (closed) {
                count = static_cast<std::size_t>(out - first);
                return p;
            }
        }
        // Sixteen characters at once while they are in reach: every element that ends in the block is
        // worked out at its separator (its digits brought there by shifts), and checked, together.
        while (end - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i commas = _mm_cmpeq_epi8(block, _mm_set1_epi8(','));
            const auto close =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(']'))));
            const __m128i value_of = _mm_sub_epi8(block, _mm_set1_epi8('0'));
            const __m128i digit =
                _mm_cmpeq_epi8(_mm_subs_epu8(value_of, _mm_set1_epi8(9)), _mm_setzero_si128());
            // Up to the first closing bracket, then to the last separator: that run is read here when it
            // holds nothing but digits and separators.
            unsigned separators = static_cast<unsigned>(_mm_movemask_epi8(commas)) | close;
            if (close != 0) separators &= (close & (0u - close)) * 2 - 1;
            if (separators == 0) break;
            const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(separators));
            const unsigned run = (2u << last) - 1;
            if (((static_cast<unsigned>(_mm_movemask_epi8(digit)) | separators) & run) != run) break;
            // At each place, the digits one, two and three places before it, where they are digits in a
            // row up to it: an element's ones, tens and hundreds at its separator.
            const __m128i one = _mm_slli_si128(digit, 1);
            const __m128i two = _mm_and_si128(one, _mm_slli_si128(digit, 2));
            const __m128i three = _mm_and_si128(two, _mm_slli_si128(digit, 3));
            const __m128i four = _mm_and_si128(three, _mm_slli_si128(digit, 4));
            const __m128i ones = _mm_and_si128(_mm_slli_si128(value_of, 1), one);
            const __m128i tens = _mm_and_si128(_mm_slli_si128(value_of, 2), two);
            const __m128i hundreds = _mm_and_si128(_mm_slli_si128(value_of, 3), three);
            // value = hundreds * 100 + tens * 10 + ones, in bytes (a hundreds digit above 2 is refused
            // below, whatever its sum wraps to).
            const __m128i tens2 = _mm_add_epi8(tens, tens);
            const __m128i tens8 = _mm_add_epi8(_mm_add_epi8(tens2, tens2), _mm_add_epi8(tens2, tens2));
            const __m128i below_hundred = _mm_add_epi8(_mm_add_epi8(tens8, tens2), ones);
            const __m128i hundreds4 =
                _mm_add_epi8(_mm_add_epi8(hundreds, hundreds), _mm_add_epi8(hundreds, hundreds));
            const __m128i hundreds16 =
                _mm_add_epi8(_mm_add_epi8(hundreds4, hundreds4), _mm_add_epi8(hundreds4, hundreds4));
            const __m128i hundreds32 = _mm_add_epi8(hundreds16, hundreds16);
            const __m128i hundreds96 = _mm_add_epi8(_mm_add_epi8(hundreds32, hundreds32), hundreds32);
            const __m128i value = _mm_add_epi8(_mm_add_epi8(hundreds96, hundreds4), below_hundred);
            // A plain element: one to three digits, no leading zero, at most 255 (a hundreds digit of 0
            // to 2, and 2 only before at most 55).
            const __m128i zero = _mm_setzero_si128();
            const __m128i lead_zero =
                _mm_or_si128(_mm_andnot_si128(three, _mm_and_si128(two, _mm_cmpeq_epi8(tens, zero))),
                             _mm_and_si128(three, _mm_cmpeq_epi8(hundreds, zero)));
            const __m128i hundreds_over_two =
                _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(hundreds, _mm_set1_epi8(2)), zero), three);
            const __m128i two_hundred_over_55 = _mm_and_si128(
                _mm_cmpeq_epi8(hundreds, _mm_set1_epi8(2)),
                _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(below_hundred, _mm_set1_epi8(55)), zero),
                                 three));
            const __m128i bad =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(one, zero), four),
                             _mm_or_si128(lead_zero, _mm_or_si128(hundreds_over_two, two_hundred_over_55)));
            if ((static_cast<unsigned>(_mm_movemask_epi8(bad)) & separators) != 0) break;
            alignas(16) std::uint8_t values[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(values), value);
            for (unsigned rest = separators; rest != 0; rest &= rest - 1)
                *out++ = values[__builtin_ctz(rest)];
            p += last + 1;
            if (p[-1] == ']') {
                count = static_cast<std::size_t>(out - first);
                return p;
            }
        }
        // Four characters at once while they are in reach: XOR with '0' makes digits 0 to 9, and a
        // byte is no digit when it is 10 or more (adding 0x76 sets its top bit then, and a carry from
        // a byte below only makes the next look like no digit, which sends it the slow way).
        if (end - p >= 4) {
            std::uint32_t word;
            std::memcpy(&word, p, 4);
            const std::uint32_t digits = word ^ 0x30303030u;
            const std::uint32_t no_digit = ((digits + 0x76767676u) | digits) & 0x80808080u;
            // How many digits lead: 1 to 3 here; none (a space, or no number) and four or more go
            // below.
            const unsigned length = no_digit == 0 ? 4u : static_cast<unsigned>(__builtin_ctz(no_digit)) / 8;
            if (length >= 1 && length <= 3) {
                // The digits moved up to end at the third byte: hundreds, tens and ones.
                const std::uint32_t aligned = digits << (8 * (3 - length));
                const unsigned value =
                    (aligned & 0xFF) * 100 + ((aligned >> 8) & 0xFF) * 10 + ((aligned >> 16) & 0xFF);
                const bool leading_zero = length > 1 && (digits & 0xFF) == 0;
                const char after = p[length];
                if (value <= 255 && !leading_zero && (after == ',' || after == ']')) {
                    *out++ = static_cast<std::uint8_t>(value);
                    p += length + 1;
                    if (after == ']') {
                        count = static_cast<std::size_t>(out - first);
                        return p;
                    }
                    continue;
                }
            }
        }
        // The slow way: near the end, around white space, or at anything that is no plain element.
        skip_ws();
        if (p == end || !is_ascii_digit(*p)) return nullptr;
        const char* digits = p;
        unsigned value = static_cast<unsigned>(*p++ - '0');
        while (value != 0 && p != end && is_ascii_digit(*p) && p - digits < 3)
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        if (value > 255 || (p != end && is_ascii_digit(*p))) return nullptr;
        *out++ = static_cast<std::uint8_t>(value);
        skip_ws();
        if (p != end && *p == ',') {
            ++p;
            skip_ws();
            continue;
        }
        if (p != end && *p == ']') {
            count = static_cast<std::size_t>(out - first);
            return p + 1;
        }
        return nullptr;
    }
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    // Sized exactly first (the texts with their commas, plus the opening bracket; the closing bracket
    // replaces the last comma), so a 64 MiB answer never holds more than its own text. The text is
    // built in a small block that stays in the cache and appended block by block, so the string's
    // memory is written once instead of being zero-filled first. Each copy writes four characters
    // and advances by the text's true length; the block's four spare characters absorb the overrun.
    std::size_t length = 1;
    for (std::uint8_t byte : bytes)
        length += g_byte_texts.length[byte];
    out.reserve(out.size() + length);
    constexpr std::size_t kBlock = 16 * 1024;
    char block[kBlock + 4];
    char* p = block;
    *p++ = '[';
    for (std::uint8_t byte : bytes) {
        std::memcpy(p, g_byte_texts.text[byte], 4);
        p += g_byte_texts.length[byte];
        if (p >= block + kBlock) {
            out.append(block, static_cast<std::size_t>(p - block));
            p = block;
        }
    }
    // Over the last comma, wherever it landed.
    if (p == block) {
        out.back() = ']';
    } else {
        p[-1] = ']';
        out.append(block, static_cast<std::size_t>(p - block));
    }
}

std::string encode_byte_array(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_byte_array(out, bytes);
    return out;
}

}  // namespace korvane
