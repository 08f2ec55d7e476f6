#pragma once
// The head of a request (request line and header fields), checked whole
// once its blank line has arrived. Every refusal closes the connection:
// after a head that cannot be trusted, nothing says where the next request
// would start.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/http/limits.hpp"
#include "sandbox/http/message.hpp"

namespace sandbox::http {

struct Head {
    std::string method;
    std::string path;
    std::string query;
    std::string authority;  // of an absolute-form target; empty for a path
    std::vector<Header> headers;
    enum class Framing { none, length, chunked } framing = Framing::none;
    uint64_t length = 0;  // for Framing::length
    enum class Coding { identity, gzip, deflate } coding = Coding::identity;
    bool keepAlive = true;
    bool expectContinue = false;
    bool acceptsGzip = false;  // the client takes gzip-compressed replies
    bool http10 = false;
};

struct Refusal {
    int status;
    std::string message;
};

// `text` holds the whole head: everything before the blank line (line ends
// may be CRLF or LF; a CR anywhere else is refused). The target is a path
// or an absolute http(s) URI, whose path is taken. Refuses: a request
// line longer than limits.maxRequestLine (414), a malformed request line
// (400), a path longer than limits.maxPath (414), an HTTP version other
// than 1.x (505; 1.2 and later are read as 1.1), a
// version that is not HTTP/digit.digit (400), more than limits.maxHeaders fields (431), a
// malformed field or a control character in a value (400), an HTTP/1.1
// request without exactly one Host, or a Host that is not host[:port]
// (400), a Content-Length field that is not a list of numbers or holds two
// different ones (400), Content-Length together with Transfer-Encoding or a
// transfer coding other than chunked (400), a content coding other than
// gzip and deflate (415), and a Content-Length above limits.maxBody (413).
std::expected<Head, Refusal> parseHead(std::string_view text, const Limits& limits);

// One header or trailer field line (no line end): its problem, or nothing
// when it is a well-formed field. Folded lines, a name that is not a token
// and control characters in the value are refused, all with 400.
std::optional<Refusal> fieldProblem(std::string_view line);

// The 413 message for a body past the limit.
std::string tooLarge(const Limits& limits);

}  // namespace sandbox::http
