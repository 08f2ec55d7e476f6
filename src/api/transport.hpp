#pragma once
// The seam between the program and HTTP: one exchange in (redirects,
// proxies, TLS and the time limit handled inside), status and body out, or a
// finished transport error such as `Get "URL": cause`.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qm {

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // POST only
};

struct HttpReply {
    long status = 0;
    std::string body;  // decompressed; whatever arrived before a read failure
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<HttpReply> exchange(const HttpRequest& request) = 0;
};

// The process-wide HTTP transport on libcurl. Its connection pool lives until
// the process ends, so the requests of one run share a connection.
Transport& httpTransport();

}  // namespace qm
