#pragma once
// The reply's header as it arrives, one line at a time: where the final
// header ends, what it says about the body's framing, and its size limit.
// Plain text in, so it needs nothing of libcurl.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

struct ReplyHeader {
    bool done = false;  // the final status line and its headers arrived
    long lastStatus = 0;
    size_t bytes = 0;  // of the current reply's header
    bool tooLarge = false;
    // The current reply's framing.
    std::optional<size_t> contentLength;
    std::string contentEncoding;  // every Content-Encoding value, joined by ","
    std::string retryAfter;       // the last Retry-After value, "" when none

    // Takes one line with its line end. A status line starts a new reply
    // (an interim 1xx, a proxy's answer to CONNECT, then the real one).
    // False, with `tooLarge` set, once the header passes
    // kMaxReplyHeaderBytes: the transfer ends there.
    bool line(std::string_view line);
};

// The codings of a Content-Encoding list in order, lower case, without
// "identity".
std::vector<std::string> codings(std::string_view list);

}  // namespace qm::http
