#pragma once
// The one authenticated JSON exchange with the server. It knows the server,
// the key and the transport; what is printed, and in which form, is the
// commands' business.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/transport.hpp"
#include "json/json.hpp"

namespace qm {

struct Client {
    std::string server;  // base URL, never ending in "/"
    std::string apiKey;  // may be empty
    // Seam for tests; null means the process-wide libcurl transport.
    Transport* transport = nullptr;
    // Why the key is empty, when a source the user named gave none: the
    // error a request returns in place of the missing-key one.
    std::optional<Error> keyProblem = std::nullopt;
    // --dry-run: a GET is all that leaves the process. Every request passes
    // through doRequest, so no command can send a change by mistake.
    bool readOnly = false;

    // One request and its reply. Returns the response envelope (always an
    // object; the root of the reply's document) or a finished error: a transport error, the server's error
    // detail after a failure status, or an undecodable reply. A read-only
    // client refuses any method but GET before anything is built.
    // `timeLimitMs` bounds the whole exchange when it is under the usual
    // 60 s (0: 60 s).
    Result<DocumentPart> doRequest(std::string_view method, std::string_view path,
                                   std::optional<Value> body = std::nullopt, long timeLimitMs = 0) const;
};

}  // namespace qm
