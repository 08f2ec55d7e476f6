#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for end-to-end tests. Tests say
// which reply each "METHOD TARGET" gets and afterwards read back every request
// exactly as it arrived. It speaks plain HTTP or TLS (OpenSSL, ALPN offering
// only http/1.1), keeps connections alive, reads Content-Length and chunked
// request bodies, honours "Connection: close" and also serves as the target
// of a forward proxy: a request line with an absolute URL is recorded and
// matched with that URL as its target.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmtest {

// One request as the server received it.
struct Recorded {
    std::string method;                          // "GET"
    std::string target;                          // as sent: "/api/v1/projects?x=1" or an absolute URL
    std::map<std::string, std::string> headers;  // names lower-cased; repeated headers joined by ", "
    std::string body;                            // de-chunked
    int connection = 0;                          // 1-based index of the TCP connection it came on

    // The header's value, or "" when it was not sent.
    std::string header(const std::string& lowerName) const;
    bool has(const std::string& lowerName) const { return headers.contains(lowerName); }
};

struct Reply {
    int status = 200;
    std::string body;                                          // sent as is
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers (e.g. Location)
    bool gzip = false;   // gzip the body and send Content-Encoding: gzip
    int delayMs = 0;     // wait before answering
    std::string raw;     // when non-empty: these exact bytes are written instead of a built
                         // reply, and the connection is closed after them
    long long chunkedFill = 0;  // > 0: `status`, `headers`, then a chunked body of that many
                                // 'x' bytes in 64 KiB chunks; < 0: chunks until the client
                                // hangs up. The connection is closed after it.
    bool hangUp = false;  // the request is read and recorded, then the connection is
                          // closed without a reply (a server that acted and restarted)
};

// The gzip encoding of `prefix` followed by `fill` bytes up to `totalBytes`
// in all (`prefix` cut there when it is longer): a body of a chosen size
// that costs little on the wire, since the fill inflates a thousandfold
// (256 MiB from 255 KiB).
std::string gzipOf(std::string_view prefix, char fill, size_t totalBytes);

// A reply with Content-Type: application/json.
Reply json(int status, std::string body);
// A reply with a Location header and an empty JSON object as its body.
Reply redirect(int status, std::string location);

struct ServerOptions {
    std::string certFile, keyFile;  // both set: serve TLS
    bool legacyTlsOnly = false;  // speak only TLS 1.0 and 1.1, which clients must refuse
};

class FakeServer {
public:
    // Listens on 127.0.0.1 on an ephemeral port and serves from its own
    // thread (one more thread per open connection).
    explicit FakeServer(const ServerOptions& opts = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    int port() const;

    // Scripts replies for the request "METHOD TARGET" (target exact, query
    // included). Several calls queue replies in order; the last one queued
    // repeats. Anything unscripted gets 404 {"error":"unscripted METHOD TARGET"}.
    void on(const std::string& method, const std::string& target, Reply r);

    std::vector<Recorded> requests() const;  // in arrival order, thread-safe
    int connections() const;  // TCP connections accepted so far

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qmtest
