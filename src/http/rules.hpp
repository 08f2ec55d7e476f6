#pragma once
// The HTTP client's own rules, kept apart from libcurl so they can be tested
// without a network: URL pieces, the proxy choice, where "Authorization" may
// go after a redirect, and header value checks.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "http/trace.hpp"
#include "http/transport.hpp"

namespace qm::http {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets
    std::string port;    // as written, may be empty
};

// Splits an absolute URL. Fails with a cause text (no prefix) when it
// cannot be parsed.
Result<Url> parseUrl(std::string_view url);

// Percent-encodes the bytes a request target cannot carry as they are
// (space, non-ASCII, quotes...), leaving everything else, "%" included, alone.
std::string escapeForWire(std::string_view url);

// The proxy URL for a request, or "" to go direct: HTTP_PROXY/http_proxy for
// http, HTTPS_PROXY/https_proxy for https, NO_PROXY/no_proxy exceptions, and
// never for "localhost" or a loopback address.
std::string proxyFor(const Url& url, const Getenv& getenv);

// The same choice with its reason, for the trace: "loopback host",
// "NO_PROXY entry \"x\"", "HTTPS_PROXY"...
struct ProxyChoice {
    std::string proxy;  // "" for a direct connection
    std::string why;
};
ProxyChoice chooseProxy(const Url& url, const Getenv& getenv);

// Whether "Authorization" may follow a redirect from `first` to `next`: the
// same host, or a host inside its domain.
bool keepsAuthorization(const Url& first, const Url& next);

// Whether a redirected request carries "Authorization", and why. Besides the
// domain rule above, the key never goes in clear text once the exchange has
// used https (`afterHttps`): a downgrade to http drops it, whatever the host.
struct AuthorizationChoice {
    bool keep = false;
    std::string why;  // "same host", "https to http", ...
};
AuthorizationChoice authorizationFor(const Url& first, const Url& next, bool afterHttps);

// "Get", "Post": the operation word of transport error messages.
std::string operationWord(std::string_view method);

// A header value that must not be sent: any control character but tab.
bool isBadHeaderValue(std::string_view value);

// One request on the wire, no redirects followed.
struct HopRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string proxy;  // "" for a direct connection
    bool pathAsIs = true;  // the first request's path is sent as built
    long timeoutMs = 0;
    const Trace* trace = nullptr;  // the exchange's trace, when one is written
    // The URL's scheme is https, whatever its letter case ("HtTpS://"): the
    // hop speaks TLS and gives its handshake 10 s.
    bool https = false;
    // The certificate authorities SSL_CERT_FILE and SSL_CERT_DIR name; ""
    // leaves the library's own.
    std::string caFile{};
    std::string caDir{};
};
struct HopReply {
    long status = 0;
    std::string body;
    std::string location;  // absolute target of a redirect, "" when none
    std::string retryAfter = {};
};
struct HopError {
    std::string cause;
    bool timedOut = false;
    // The request went out and no reply came: the server may have acted on it.
    bool sent = false;
    // An interrupt (SIGINT, SIGTERM, SIGHUP) ended the exchange.
    bool interrupted = false;
    // A reply had begun (its status line arrived) when the exchange failed:
    // the server read the request.
    bool replyBegan = false;
    // The network failed (no connection, a connection lost, no reply): the
    // next attempt may not. Refusals that would only repeat (a certificate
    // that does not verify, a limit, a setting) are not.
    bool transient = false;
};
using Hop = std::function<std::expected<HopReply, HopError>(const HopRequest&)>;

// One whole exchange over `hop`: redirects (at most 10 requests), the
// 60-second limit (or the request's shorter one), proxies and the checks
// above; transport errors come back as `Get "URL": cause`, with `noReply`
// set when another attempt may pass (the time limit, a transient failure
// of the network). A request other than GET that was sent without a
// reply, or whose reply began and could not be read, says that the server
// may have acted on it (kMayHaveActed, kMayHaveActedUnread): it is never
// sent again, so the user has to look. Proxies and certificate authorities
// come from `getenv`.
// Each step is written to `trace` when it is on.
Result<HttpReply> exchange(const HttpRequest& request, const Hop& hop, const Getenv& getenv,
                           const Trace& trace = Trace());

inline constexpr std::string_view kMayHaveActed =
    " — the request was sent and no reply came, so the server may have acted on it: check with quillmast "
    "whats-deployed, quillmast project <project> or quillmast status <deployment-id> before sending it again";
// The same for a reply that began and could not be read: cut short, too
// large, not JSON, or not of the expected shape.
inline constexpr std::string_view kMayHaveActedUnread =
    " — the request was sent and its reply was cut short or unreadable, so the server may have acted on it: check "
    "with quillmast whats-deployed, quillmast project <project> or quillmast status <deployment-id> before sending "
    "it again";

inline constexpr long kExchangeLimitMs = 60'000;
inline constexpr int kMaxRequests = 10;

}  // namespace qm::http
