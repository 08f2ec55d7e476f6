#pragma once
// What the QUILLMAST_DEBUG trace shows of one request on the wire: its
// connection (new or reused, the peer, TLS version and protocol, the
// server's certificate), the header lines both ways, and the reply's sizes
// and times. The libcurl side gathers these facts as the request goes on;
// this file words them, so it needs none of libcurl's types.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/trace.hpp"

namespace qm::http {

struct Peer {
    std::optional<std::string> ip;  // unset when not reported
    long port = 0;
    bool fresh = false;  // this request opened the connection
    // The server certificate's "Name:value" items, when known.
    std::optional<std::vector<std::string>> certificate;
};

// The reply's size on the wire and the times from the start of the request,
// in microseconds (0: that step did not happen).
struct ReplyTimes {
    int64_t wireBytes = 0;
    int64_t lookup = 0;
    int64_t connect = 0;
    int64_t tls = 0;
    int64_t firstByte = 0;
    int64_t total = 0;
};

class HopTrace {
public:
    HopTrace(const Trace& trace, bool https, bool proxied) : trace_(trace), https_(https), proxied_(proxied) {}

    // libcurl's own notes: the TLS version and the protocol the server
    // accepted are kept for the connection line; nothing else is shown.
    void note(std::string_view text);
    // Whether a block of header lines going out is the first of the request
    // itself, before which the connection is shown. A proxy tunnel's CONNECT
    // comes before the connection to the server is complete.
    bool wantsConnection(std::string_view block) const;
    void connection(const Peer& peer);
    // A block of header lines, each written after `direction` ("> " or "< ").
    void headers(std::string_view direction, std::string_view block) const;
    void reply(long status, size_t decoded, const ReplyTimes& times) const;

private:
    const Trace& trace_;
    bool https_;
    bool proxied_;
    bool connectionShown_ = false;
    std::string tlsVersion_;
    std::string alpn_;
};

}  // namespace qm::http
