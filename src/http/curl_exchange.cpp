#include "http/curl_exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "base/interrupt.hpp"
#include "http/hop_trace.hpp"
#include "http/reply_body.hpp"
#include "http/reply_header.hpp"

namespace qm::http {
namespace {

// A TLS handshake gets 10 s of the exchange's time. libcurl only limits the
// whole connection phase, so we open the socket ourselves, note when it is
// connected, and let the progress callback end a handshake that runs long.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

struct HandshakeWatch {
    const CurlApi* api;
    CURL* handle;
    int fd = -1;  // set when this request opened a connection
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool expired = false;
    bool tls = false;  // only a TLS connection has a handshake to limit
};

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* w = static_cast<HandshakeWatch*>(user);
    w->fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    w->connectedAt.reset();
    return w->fd;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl calls this at least once a second, and at once when a signal
    // cut its poll short: an interrupt ends the exchange there.
    if (interruptSignal()) return 1;
    auto* w = static_cast<HandshakeWatch*>(user);
    if (!w->tls || w->fd < 0) return 0;  // plain HTTP, or a reused connection: no handshake
    curl_off_t handshaken = 0;
    w->api->getinfo(w->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (handshaken > 0) return 0;
    auto now = std::chrono::steady_clock::now();
    if (!w->connectedAt) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (::getpeername(w->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) w->connectedAt = now;
        return 0;
    }
    if (now - *w->connectedAt <= kHandshakeLimit) return 0;
    w->expired = true;
    return 1;  // ends the transfer
}

// What arrives: the header is read line by line, the body decoded as it comes.
struct Received {
    explicit Received(size_t maxBody) : body(maxBody) {}
    ReplyHeader header;
    ReplyBody body;
};

constexpr long kReceiveBuffer = 512L << 10;

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    size_t len = size * n;
    // Returning short ends the transfer.
    return r->body.take(std::string_view(data, len), r->header) ? len : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    return r->header.line(std::string_view(data, size * n)) ? size * n : 0;
}

// The trace of one request, fed from libcurl's debug callback.
struct DebugHook {
    HopTrace trace;
    const CurlApi* api;
    const HandshakeWatch* watch;
};

Peer peerOf(const CurlApi& api, CURL* h, bool fresh) {
    Peer peer;
    peer.fresh = fresh;
    char* ip = nullptr;
    api.getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    api.getinfo(h, CURLINFO_PRIMARY_PORT, &peer.port);
    if (ip) peer.ip = ip;
    curl_certinfo* certs = nullptr;
    if (fresh && api.getinfo(h, CURLINFO_CERTINFO, &certs) == CURLE_OK && certs && certs->num_of_certs >= 1) {
        auto& items = peer.certificate.emplace();
        for (curl_slist* item = certs->certinfo[0]; item; item = item->next) items.emplace_back(item->data);
    }
    return peer;
}

int onDebug(CURL* h, curl_infotype type, char* data, size_t size, void* user) {
    auto* d = static_cast<DebugHook*>(user);
    std::string_view text(data, size);
    try {
        if (type == CURLINFO_TEXT) {
            d->trace.note(text);
        } else if (type == CURLINFO_HEADER_OUT) {
            if (d->trace.wantsConnection(text)) d->trace.connection(peerOf(*d->api, h, d->watch->fd >= 0));
            d->trace.headers("> ", text);
        } else if (type == CURLINFO_HEADER_IN) {
            d->trace.headers("< ", text);
        }
    } catch (const std::bad_alloc&) {
        // A trace line lost to a lack of memory is not worth failing for.
    }
    return 0;
}

ReplyTimes timesOf(const CurlApi& api, CURL* h) {
    curl_off_t wire = 0, lookup = 0, connect = 0, tls = 0, firstByte = 0, total = 0;
    api.getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    api.getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    api.getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
    api.getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
    api.getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    api.getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
    return {wire, lookup, connect, tls, firstByte, total};
}

// Sets options on one handle and remembers the first one libcurl refused.
// The library is loaded at run time and may be older than our headers, so
// every result counts: a request never goes out with weaker settings than
// intended.
class Options {
public:
    Options(const CurlApi& api, CURL* h, const CurlSettings& settings) : api_(api), h_(h), settings_(settings) {}

    template <class T>
    bool set(CURLoption option, const char* name, T value) {
        CURLcode rc = setopt(option, name, value);
        if (rc == CURLE_OK) return true;
        if (refused_.empty()) {
            refused_ = std::string("libcurl refused the option ") + name + " (" + api_.strerror(rc) +
                       "); the request was not sent";
        }
        return false;
    }
    // An option whose refusal costs nothing that matters: HTTP/2 falls back
    // to HTTP/1.1, an unasked-for gzip to a plain body.
    template <class T>
    void prefer(CURLoption option, const char* name, T value) {
        (void)setopt(option, name, value);
    }
    const std::string& refused() const { return refused_; }

private:
    template <class T>
    CURLcode setopt(CURLoption option, const char* name, T value) {
        return settings_.refuses && settings_.refuses(name) ? CURLE_UNKNOWN_OPTION : api_.setopt(h_, option, value);
    }

    const CurlApi& api_;
    CURL* h_;
    const CurlSettings& settings_;
    std::string refused_;
};

#define QM_SET(opts, option, value) (opts).set(option, #option, value)
#define QM_PREFER(opts, option, value) (opts).prefer(option, #option, value)

// libcurl's failures of the network itself, which the next attempt may not
// meet: no name, no connection, a connection lost, no reply, the time limit.
// A TLS failure is left out: it is far more often a certificate or a
// protocol version that will not change.
bool isTransient(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2_STREAM: return true;
        default: return false;
    }
}

std::string tooLargeMessage(size_t limit) {
    return "reply body larger than the limit of " +
           (limit % (1 << 20) ? std::to_string(limit) + " bytes" : std::to_string(limit >> 20) + " MiB");
}

}  // namespace

std::expected<HopReply, HopError> curlHop(const CurlApi& api, CURL* h, const CurlSettings& settings,
                                          const HopRequest& r) {
    api.reset(h);  // keeps the handle's live connections

    char errbuf[CURL_ERROR_SIZE] = {};
    Received rx(settings.maxBodyBytes);
    HandshakeWatch watch{&api, h, -1, std::nullopt, false, r.https};
    const std::string url = escapeForWire(r.url);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : r.headers) {
        headers = api.slistAppend(headers, (name + ": " + value).c_str());
    }
    headers = api.slistAppend(headers, "Expect:");  // send bodies at once
    struct FreeList {
        const CurlApi* c;
        curl_slist* list;
        ~FreeList() { c->slistFree(list); }
    } freeHeaders{&api, headers};

    Options o(api, h, settings);
    QM_SET(o, CURLOPT_ERRORBUFFER, errbuf);
    QM_SET(o, CURLOPT_URL, url.c_str());
    // The path goes out as built: ids are encoded as single segments, and
    // dot segments must not be resolved away. Redirect targets are URLs
    // the server chose and are resolved as such.
    QM_SET(o, CURLOPT_PATH_AS_IS, r.pathAsIs ? 1L : 0L);
    QM_SET(o, CURLOPT_NOSIGNAL, 1L);
    QM_SET(o, CURLOPT_PROTOCOLS_STR, "http,https");
    QM_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    QM_SET(o, CURLOPT_FOLLOWLOCATION, 0L);
    QM_PREFER(o, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    QM_SET(o, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    QM_SET(o, CURLOPT_SSL_VERIFYPEER, 1L);
    QM_SET(o, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.caFile.empty()) QM_SET(o, CURLOPT_CAINFO, r.caFile.c_str());
    if (!r.caDir.empty()) QM_SET(o, CURLOPT_CAPATH, r.caDir.c_str());
    // Ask for gzip and undo it ourselves: libcurl would also decode
    // every other coding it knows and drop the rest.
    QM_PREFER(o, CURLOPT_ACCEPT_ENCODING, "gzip");
    QM_SET(o, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Our own proxy choice, never libcurl's reading of the environment.
    QM_SET(o, CURLOPT_PROXY, r.proxy.c_str());
    QM_SET(o, CURLOPT_NOPROXY, "");
    QM_SET(o, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    QM_SET(o, CURLOPT_CONNECTTIMEOUT_MS, std::min(r.timeoutMs, 30'000L));
    // Large replies arrive in fewer, larger reads (libcurl's default is 16 KiB).
    QM_PREFER(o, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    QM_SET(o, CURLOPT_WRITEFUNCTION, onBody);
    QM_SET(o, CURLOPT_WRITEDATA, &rx);
    QM_SET(o, CURLOPT_HEADERFUNCTION, onHeader);
    QM_SET(o, CURLOPT_HEADERDATA, &rx);
    const bool tracing = r.trace && r.trace->on();
    std::optional<DebugHook> debug;
    if (tracing) {
        debug.emplace(DebugHook{HopTrace(*r.trace, r.https, !r.proxy.empty()), &api, &watch});
        QM_SET(o, CURLOPT_DEBUGFUNCTION, onDebug);
        QM_SET(o, CURLOPT_DEBUGDATA, &*debug);
        QM_SET(o, CURLOPT_VERBOSE, 1L);
        QM_PREFER(o, CURLOPT_CERTINFO, 1L);
        // A socket opened for this request tells a new connection
        // from a reused one.
        QM_SET(o, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        QM_SET(o, CURLOPT_OPENSOCKETDATA, &watch);
    }
    if (r.https) {
        QM_SET(o, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        QM_SET(o, CURLOPT_OPENSOCKETDATA, &watch);
    }
    QM_SET(o, CURLOPT_XFERINFOFUNCTION, onProgress);
    QM_SET(o, CURLOPT_XFERINFODATA, &watch);
    QM_SET(o, CURLOPT_NOPROGRESS, 0L);
    QM_SET(o, CURLOPT_HTTPHEADER, headers);
    if (r.method == "GET") {
        QM_SET(o, CURLOPT_HTTPGET, 1L);
    } else {
        // A request that changes something goes out at most once.
        // libcurl silently sends a request again on a new connection
        // when a reused one dies before any reply, which for a POST the
        // server already read means a second deployment. It does so only
        // on a reused connection (and for an HTTP/2 stream the server
        // refused, which it never processed), so such a request gets a
        // connection of its own, closed after it: one handshake more per
        // change, while the polls keep the shared connection.
        QM_SET(o, CURLOPT_FRESH_CONNECT, 1L);
        QM_SET(o, CURLOPT_FORBID_REUSE, 1L);
        if (r.method != "POST") QM_SET(o, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        QM_SET(o, CURLOPT_POST, 1L);
        const char* body = r.body ? r.body->c_str() : "";
        size_t size = r.body ? r.body->size() : 0;
        QM_SET(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        QM_SET(o, CURLOPT_POSTFIELDS, body);
    }
    if (!o.refused().empty()) return std::unexpected(HopError{o.refused(), false});

    CURLcode rc = api.perform(h);
    // The list is freed on return; the handle must not keep pointing at
    // it. A reset before the next request clears everything else.
    (void)api.setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

    long status = 0;
    api.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (debug && status > 0) debug->trace.reply(status, rx.body.text().size(), timesOf(api, h));
    if (rc != CURLE_OK && interruptSignal()) {
        long requestBytes = 0;
        const bool sent = api.getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK && requestBytes > 0;
        return std::unexpected(HopError{"interrupted", false, sent, true});
    }
    if (watch.expired) return std::unexpected(HopError{"TLS handshake timeout (10 s)", true});
    // From here on a reply that had begun means the server read the request.
    const bool began = status > 0;
    if (rx.body.outOfMemory()) {
        return std::unexpected(
            HopError{.cause = "out of memory while reading the reply", .sent = began, .replyBegan = began});
    }
    if (rx.body.tooLarge()) {
        return std::unexpected(
            HopError{.cause = tooLargeMessage(settings.maxBodyBytes), .sent = began, .replyBegan = began});
    }
    // libcurl reports a single header line over its own limit as "Out of
    // memory"; before the header has ended that is what it means.
    if (rx.header.tooLarge || (rc == CURLE_OUT_OF_MEMORY && !rx.header.done)) {
        return std::unexpected(HopError{.cause = "reply header too large", .sent = began, .replyBegan = began});
    }
    // A failure after the status line and headers arrived is a cut body,
    // not a failed exchange: what was read is the body.
    if (rc != CURLE_OK && !(rx.header.done && status > 0)) {
        std::string cause = errbuf[0] ? errbuf : api.strerror(rc);
        // Bytes of the request went out: the server may have read it.
        long requestBytes = 0;
        const bool sent = api.getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK && requestBytes > 0;
        return std::unexpected(HopError{.cause = cause,
                                        .timedOut = rc == CURLE_OPERATION_TIMEDOUT,
                                        .sent = sent || began,
                                        .replyBegan = began,
                                        .transient = isTransient(rc)});
    }
    HopReply reply{status, std::move(rx.body.text()), {}, rx.header.retryAfter};
    char* location = nullptr;
    if (api.getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) reply.location = location;
    return reply;
}

}  // namespace qm::http
