// The basic URL parser: the URL Standard's state machine, without state overrides (URLs here are
// parsed whole, never edited through setters).

#include <cstddef>
#include <string>
#include <vector>

#include "base/url.h"
#include "base/url_encoding.h"
#include "base/url_host.h"

namespace korvane {

using url_detail::EncodeSet;

namespace {

// Parses a URL string, alone or against a base, into a Url with its parts and its serialised text
// filled in. Url::parse cleans the input and hands it to a UrlParser, whose run() steps an index
// over the bytes and lets the current state consume a byte, hand it to the next state, or move the
// index back to read a stretch again. States pass text along in one shared buffer and write
// finished parts straight into m_url. The scheme has to be set before the later states run,
// because special() reads it to decide how backslashes, empty hosts and encoding are treated. The
// end of input is a round of its own, with kEof as the character, in which pending text is stored.
constexpr int kEof = -1;

enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
};

bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Accepts the old "C|" spelling as well; the path state rewrites it to "C:".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && url_detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter pair has to be a whole segment: "C:/x" and "C:?q" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (url_detail::ascii_lower(a[i]) != url_detail::ascii_lower(b[i])) return false;
    return true;
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

// Segments reach this test with their percent-escapes intact, so each dot may be literal or
// escaped, in either case.
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
    while (!input.empty() && is_c0_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back()))
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    // Repair comes after the removal, so the state machine can walk the result byte by byte and
    // percent-encode bytes singly.
    return url_detail::to_well_formed_utf8(out);
}

}  // namespace

// Runs the state machine over one input; holds the URL being built and the parser's buffers.
class UrlParser {
public:
    // The base is borrowed, may be null, and has to outlive run(). An instance serves one parse,
    // since run() moves the result out.
    UrlParser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {}

    Result<Url> run();

private:
    // The cast keeps bytes from 0x80 up positive; a signed 0xFF would equal kEof and end the URL
    // early.
    int at(size_t i) const { return i < m_input.size() ? static_cast<unsigned char>(m_input[i]) : kEof; }
    std::string_view remaining_from(size_t i) const {
        return i < m_input.size() ? std::string_view(m_input).substr(i) : std::string_view();
    }
    // Answers for the scheme stored so far, so a state has to set m_scheme before it asks.
    bool special() const { return m_url.is_special(); }
    void shorten_path();
    void copy_authority_from_base();
    bool parse_host_into_url(std::string_view text);

    std::string m_input;
    const Url* m_base;
    Url m_url;
};

void UrlParser::shorten_path() {
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

// Needs a base. Path and query are left out because the callers differ in what they keep of them.
void UrlParser::copy_authority_from_base() {
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
}

// On failure m_host is left untouched and the caller gives up on the whole parse.
bool UrlParser::parse_host_into_url(std::string_view text) {
    auto host = url_detail::parse_host(
        text, special() ? url_detail::HostKind::kSpecial : url_detail::HostKind::kOpaque);
    if (!host) return false;
    m_url.m_host = std::move(*host);
    return true;
}

// The loop adds one to p after each round, so a state that does --p before changing state passes
// the same character on, and one that does ++p consumes two.
Result<Url> UrlParser::run() {
    const auto fail = [] { return Err("invalid URL"); };
    State state = State::kSchemeStart;
    // States expect to find this empty on entry, so each one clears it before leaving; the one
    // exception is a drive letter handed from kFileHost to kPath.
    std::string buffer;
    // None of these is reset by hand, which works because an input passes through the authority
    // once.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    auto& url = m_url;

    // `p` may step to one before the start (the scheme state starts over), hence the signed index.
    for (ptrdiff_t p = 0;; ++p) {
        const size_t i = static_cast<size_t>(p);
        const int c = p < 0 ? kEof : at(i);
        switch (state) {
            case State::kSchemeStart:
                if (url_detail::is_ascii_alpha(c)) {
                    buffer.push_back(url_detail::ascii_lower(static_cast<char>(c)));
                    state = State::kScheme;
                } else {
                    state = State::kNoScheme;
                    --p;
                }
                break;

            case State::kScheme:
                if (url_detail::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(url_detail::ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.m_scheme = std::move(buffer);
                    // A moved-from string has no guaranteed content, so it is cleared explicitly.
                    buffer.clear();
                    if (url.m_scheme == "file") {
                        state = State::kFile;
                    } else if (special() && m_base && m_base->m_scheme == url.m_scheme) {
                        state = State::kSpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::kSpecialAuthoritySlashes;
                    } else if (at(i + 1) == '/') {
                        state = State::kPathOrAuthority;
                        // Consumes the slash just looked at, so the next state sees what follows
                        // "foo:/".
                        ++p;
                    } else {
                        // No slash after a non-special scheme, as in "mailto:x": the rest is one
                        // piece of text, not a list of segments.
                        url.m_opaque_path = true;
                        state = State::kOpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::kNoScheme;
                    // What was read was not a scheme, as in "foo/bar", so everything is read again
                    // from the first character; the loop turns -1 into 0.
                    p = -1;
                }
                break;

            case State::kNoScheme:
                // Relative input needs a base, and a base with an opaque path has no segments to
                // resolve against, so it accepts nothing but a fragment.
                if (!m_base || (m_base->m_opaque_path && c != '#')) return fail();
                if (m_base->m_opaque_path) {
                    url.m_scheme = m_base->m_scheme;
                    url.m_opaque_path = true;
                    url.m_opaque_path_text = m_base->m_opaque_path_text;
                    url.m_query = m_base->m_query;
                    // An empty string marks the fragment as present, so a bare "#" differs from no
                    // fragment. It also has to be set before kFragment, which dereferences it.
                    url.m_fragment = "";
                    state = State::kFragment;
                } else {
                    state = m_base->m_scheme != "file" ? State::kRelative : State::kFile;
                    --p;
                }
                break;

            case State::kSpecialRelativeOrAuthority:
                // Two slashes start a new authority; with fewer, the input is relative to the
                // base.
                if (c == '/' && at(i + 1) == '/') {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::kRelative;
                    --p;
                }
                break;

            case State::kPathOrAuthority:
                if (c == '/') {
                    state = State::kAuthority;
                } else {
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kRelative:
                // Set first because the next test calls special().
                url.m_scheme = m_base->m_scheme;
                if (c == '/' || (special() && c == '\\')) {
                    state = State::kRelativeSlash;
                } else {
                    // Starts from the base and then replaces what the input overrides. Empty input
                    // keeps the base's path and query but not its fragment.
                    copy_authority_from_base();
                    url.m_path = m_base->m_path;
                    url.m_query = m_base->m_query;
                    if (c == '?') {
                        url.m_query = "";
                        state = State::kQuery;
                    } else if (c == '#') {
                        url.m_fragment = "";
                        state = State::kFragment;
                    } else if (c != kEof) {
                        url.m_query.reset();
                        // Removes the base's last segment so the new one takes its place: "c"
                        // against "/a/b" gives "/a/c".
                        shorten_path();
                        state = State::kPath;
                        --p;
                    }
                }
                break;

            case State::kRelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::kAuthority;
                } else {
                    // One slash keeps the base's authority, while the path starts empty and the
                    // query stays unset.
                    copy_authority_from_base();
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kSpecialAuthoritySlashes:
                state = State::kSpecialAuthorityIgnoreSlashes;
                // Missing slashes are tolerated: the state changes either way, and --p hands over
                // the character unread.
                if (c == '/' && at(i + 1) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::kSpecialAuthorityIgnoreSlashes:
                // Skips any number of extra slashes of either kind. The end of input passes too
                // and then fails in kHost as an empty host.
                if (c != '/' && c != '\\') {
                    state = State::kAuthority;
                    --p;
                }
                break;

            case State::kAuthority:
                if (c == '@') {
                    // An earlier '@' turned out to be part of the credentials, so it is put back
                    // escaped: "a@b@c" gives user "a%40b" and host "c".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon parts user from password; later ones belong to the
                        // password. The flag outlives this loop, so text before a further '@' goes
                        // on in the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        url_detail::append_percent_encoded(
                            password_token_seen ? url.m_password : url.m_username,
                            static_cast<unsigned char>(b), EncodeSet::kUserinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail();
                    p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::kHost;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kHost:
                // Inside brackets a colon belongs to the IPv6 address and does not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail();
                    if (!parse_host_into_url(buffer)) return fail();
                    buffer.clear();
                    state = State::kPort;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty()) return fail();
                    if (!parse_host_into_url(buffer)) return fail();
                    buffer.clear();
                    state = State::kPathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kPort:
                if (url_detail::is_ascii_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            // Checked after each digit so the value cannot overflow, however many
                            // digits there are; leading zeros do no harm.
                            if (port > 65535) return fail();
                        }
                        if (Url::default_port(url.m_scheme) != port) url.m_port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::kPathStart;
                    --p;
                } else {
                    return fail();
                }
                break;

            case State::kFile:
                // Also reached from kNoScheme, where no scheme has been stored yet.
                url.m_scheme = "file";
                // A file URL has an empty host, which is not the same as having none.
                url.m_host = "";
                if (c == '/' || c == '\\') {
                    state = State::kFileSlash;
                } else if (m_base && m_base->m_scheme == "file") {
                    url.m_host = m_base->m_host;
                    url.m_path = m_base->m_path;
                    url.m_query = m_base->m_query;
                    if (c == '?') {
                        url.m_query = "";
                        state = State::kQuery;
                    } else if (c == '#') {
                        url.m_fragment = "";
                        state = State::kFragment;
                    } else if (c != kEof) {
                        url.m_query.reset();
                        // A drive letter makes the input absolute, so the base's path is dropped
                        // whole; otherwise only its last segment goes.
                        if (!starts_with_windows_drive_letter(remaining_from(i)))
                            shorten_path();
                        else
                            url.m_path.clear();
                        state = State::kPath;
                        --p;
                    }
                } else {
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kFileSlash:
                if (c == '/' || c == '\\') {
                    state = State::kFileHost;
                } else {
                    if (m_base && m_base->m_scheme == "file") {
                        url.m_host = m_base->m_host;
                        if (!starts_with_windows_drive_letter(remaining_from(i)) && !m_base->m_path.empty() &&
                            is_normalized_windows_drive_letter(m_base->m_path[0]))
                            url.m_path.push_back(m_base->m_path[0]);
                    }
                    state = State::kPath;
                    --p;
                }
                break;

            case State::kFileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first path segment.
                        state = State::kPath;
                    } else if (buffer.empty()) {
                        url.m_host = "";
                        state = State::kPathStart;
                    } else {
                        if (!parse_host_into_url(buffer)) return fail();
                        // Compared after host parsing, so any spelling that maps to "localhost" is
                        // covered.
                        if (url.m_host == "localhost") url.m_host = "";
                        buffer.clear();
                        state = State::kPathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kPathStart:
                if (special()) {
                    state = State::kPath;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.m_query = "";
                    state = State::kQuery;
                } else if (c == '#') {
                    url.m_fragment = "";
                    state = State::kFragment;
                } else if (c != kEof) {
                    state = State::kPath;
                    if (c != '/') --p;
                }
                break;

            case State::kPath:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot_segment(buffer)) {
                        shorten_path();
                        // A final ".." still names a directory: "/a/.." first empties the path and
                        // then gains an empty segment, giving "/". With a slash, the next segment
                        // fills that place.
                        if (!slash) url.m_path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash) url.m_path.emplace_back();
                    } else {
                        // Applies to the first segment only, so "C|" deeper in the path keeps its
                        // bar.
                        if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        // Empty segments are stored too, so "/a//b" keeps three.
                        url.m_path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.m_query = "";
                        state = State::kQuery;
                    } else if (c == '#') {
                        url.m_fragment = "";
                        state = State::kFragment;
                    }
                } else {
                    // Encoding leaves '%' alone, so a written "%2e" reaches the dot-segment tests
                    // above unchanged.
                    url_detail::append_percent_encoded(buffer, static_cast<unsigned char>(c),
                                                       EncodeSet::kPath);
                }
                break;

            case State::kOpaquePath:
                if (c == '?') {
                    url.m_query = "";
                    state = State::kQuery;
                } else if (c == '#') {
                    url.m_fragment = "";
                    state = State::kFragment;
                } else if (c != kEof) {
                    url_detail::append_percent_encoded(url.m_opaque_path_text, static_cast<unsigned char>(c),
                                                       EncodeSet::kC0Control);
                }
                break;

            case State::kQuery:
                if (c == '#' || c == kEof) {
                    // The query is encoded in one go at its end. Every transition into this state
                    // sets m_query first, which the dereference depends on.
                    url.m_query->append(url_detail::percent_encode(
                        buffer, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery));
                    buffer.clear();
                    if (c == '#') {
                        url.m_fragment = "";
                        state = State::kFragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kFragment:
                // A further '#' is ordinary text here, so only the end of input finishes the
                // fragment.
                if (c != kEof)
                    url_detail::append_percent_encoded(*url.m_fragment, static_cast<unsigned char>(c),
                                                       EncodeSet::kFragment);
                break;
        }
        // Tested after the state has run, so the end of input gets its round, and a state that did
        // --p there brings the next state in to see it too. The cast matters when p is -1:
        // compared as unsigned it would look huge and stop the loop.
        if (p >= static_cast<ptrdiff_t>(m_input.size())) break;
    }
    // Has to precede the move below, which empties m_url.
    url.m_href = url.serialize();
    return std::move(m_url);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    return UrlParser(preprocess(input), base).run();
}

// The base is parsed on its own first, and its failure is returned as the result. base_url stays
// alive through the second call, which only borrows it.
Result<Url> Url::parse(std::string_view input, std::string_view base) {
    Result<Url> base_url = parse(base);
    if (!base_url) return base_url;
    return parse(input, &*base_url);
}

}  // namespace korvane
