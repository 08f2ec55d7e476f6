#pragma once
// What one connection may cost the server: sizes of a request's parts and
// the time each part may take to arrive.
#include <cstddef>
#include <cstdint>

namespace sandbox::http {

struct Limits {
    size_t maxRequestLine = 8192;
    size_t maxPath = 2048;
    size_t maxHead = 16384;  // request line and header fields together
    size_t maxHeaders = 100;
    size_t maxBody = 1 << 20;  // after the transfer and content codings are undone
    int64_t headTimeoutMs = 10000;  // from a request's first byte to its blank line
    int64_t bodyTimeoutMs = 30000;  // from the blank line to the body's last byte
    int64_t idleTimeoutMs = 10000;  // a kept-alive connection with no request
    int64_t writeTimeoutMs = 30000;
    int64_t lingerMs = 2000;  // reading what a refused client still sends, before closing
    size_t maxConnections = 1024;
    // Reply bytes made and not yet sent, over all connections: past this a
    // reply to a GET larger than smallReply is refused with 503.
    size_t maxHeldReplies = size_t{64} << 20;
    size_t smallReply = size_t{16} << 10;
    int64_t drainMs = 5000;  // after stop(): the longest the replies under way may take
};

}  // namespace sandbox::http
