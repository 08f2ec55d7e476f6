#pragma once
// The seam between the program and HTTP: one exchange in (redirects,
// proxies, TLS and the time limit handled inside), status and body out, or a
// finished transport error such as `Get "URL": cause`.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/output.hpp"

namespace qm {

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // POST only
    // The limit on the whole exchange in milliseconds; 0 (or anything over
    // 60 s) is the usual 60 s. A bounded wait gives its polls less.
    long timeoutMs = 0;
};

struct HttpReply {
    long status = 0;
    std::string body;  // decompressed; whatever arrived before a read failure
    std::string retryAfter = {};  // the Retry-After header, "" when none
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<HttpReply> exchange(const HttpRequest& request) = 0;
};

// Limits on what one reply may cost: its body after decompression (a gzip
// body can inflate a thousandfold) and its header.
inline constexpr size_t kMaxReplyBodyBytes = size_t{256} << 20;
inline constexpr size_t kMaxReplyHeaderBytes = size_t{256} << 10;

// The libcurl transport's settings: the library loaded at run time, the
// body limit, where the QUILLMAST_DEBUG trace is written (the Output's
// standard error; never null), the environment it reads (QUILLMAST_DEBUG,
// the proxy variables, SSL_CERT_FILE and SSL_CERT_DIR), and, for tests that
// play an older library, options it refuses (by their CURLOPT_ name).
struct CurlSettings {
    std::string library = "libcurl.so.4";
    std::function<bool(std::string_view option)> refuses;
    size_t maxBodyBytes = kMaxReplyBodyBytes;
    Output* output = &standardOutput();
    Getenv getenv = processEnv;
};
std::unique_ptr<Transport> makeCurlTransport(CurlSettings settings);

// The process-wide HTTP transport on libcurl, tracing to the standard
// streams. Its connection pool lives until the process ends, so the
// requests of one run share a connection.
Transport& httpTransport();

}  // namespace qm
