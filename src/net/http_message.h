// The request and answer records of the HTTP client and the header rules that protect the wire:
// header names must be tokens and values must not hold bytes that would end or fold a header line.
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvane::net {

using Bytes = std::vector<std::uint8_t>;

// Header lines in wire order; a name may repeat (two lines, both kept).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills `buffer` with the next bytes of a streamed request body and answers how many it wrote;
// 0 ends the body, an error fails the request. Runs on the thread that drives the transfer and may
// block; it must return promptly once the operation is aborted.
using BodySupplier = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

struct StreamedBody {
    BodySupplier supplier;
    // Sent as Content-Length when known; otherwise the body goes out chunked.
    std::optional<std::uint64_t> length;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent exactly as given, in order; the client adds nothing but the transport's own lines (Host,
    // Content-Length or Transfer-Encoding). An empty value is sent as an empty header.
    HeaderList headers;
    // At most one of the two bodies; with neither, no body is sent at all. An empty plain body is
    // sent as an empty body (Content-Length: 0).
    std::optional<Bytes> body;
    std::optional<StreamedBody> streamed_body;
    // Largest number of body bytes the answer may bring; one byte more ends the transfer with
    // NetErrorKind::CapExceeded.
    std::optional<std::uint64_t> response_body_cap;
};

// A header name is an HTTP token: visible ASCII except the separators.
bool is_header_name(std::string_view name);
// A value may hold TAB, 0x20-0x7E and bytes from 0x80 up (sent raw); never CR, LF, other control
// bytes or DEL, which could end the line and smuggle a header.
bool is_header_value(std::string_view value);

// Case-insensitive (ASCII) comparison, as header names are compared.
bool header_name_equals(std::string_view a, std::string_view b);

// The head of an answer as the transport hands it over, line by line: status lines (a new block
// forgets an interim 1xx block before it), header lines (names in lower case, both sides trimmed of
// blanks, a line without a colon ignored), obsolete folded continuations, and the blank line that
// ends the head once a final status was seen. Trailers of a chunked body arrive after that end and
// are ignored.
struct ResponseHead {
    int status = 0;
    HeaderList headers;
    bool done = false;

    // One line, with or without its line end.
    void add_line(std::string_view line);
};

// The first value of `name` in `headers`, if any.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);
// Every value of `name`, in wire order.
std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name);

}  // namespace korvane::net
