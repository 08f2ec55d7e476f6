// The only file that speaks to libcurl. The library is loaded with dlopen on
// the first request, so commands that never reach the network (version,
// help, login) do not pay for loading it and its dependencies. It is a
// little longer than our other files because everything that knows
// libcurl's types stays here.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <zlib.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "http/rules.hpp"

namespace qm {
namespace {

struct CurlApi {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*reset)(CURL*);
    void (*cleanup)(CURL*);
    const char* (*strerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFree)(curl_slist*);
};

// Loads libcurl; on failure returns the reason, naming the library.
std::expected<CurlApi, std::string> loadCurl(const std::string& library) {
    const std::string what = "libcurl (" + library + ") could not be loaded";
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        return std::unexpected(what + (why ? std::string(": ") + why : std::string()));
    }
    CurlApi a{};
    std::string missing;
    auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
    load(a.globalInit, "curl_global_init");
    load(a.easyInit, "curl_easy_init");
    load(a.setopt, "curl_easy_setopt");
    load(a.perform, "curl_easy_perform");
    load(a.getinfo, "curl_easy_getinfo");
    load(a.reset, "curl_easy_reset");
    load(a.cleanup, "curl_easy_cleanup");
    load(a.strerror, "curl_easy_strerror");
    load(a.slistAppend, "curl_slist_append");
    load(a.slistFree, "curl_slist_free_all");
    if (!missing.empty()) return std::unexpected(what + ": it has no " + missing);
    if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected("libcurl (" + library + ") could not be initialised");
    }
    return a;
}

// A TLS handshake gets 10 s of the exchange's time. libcurl only limits the
// whole connection phase, so we open the socket ourselves, note when it is
// connected, and let the progress callback end a handshake that runs long.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

struct HandshakeWatch {
    const CurlApi* api;
    CURL* handle;
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool expired = false;
};

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* w = static_cast<HandshakeWatch*>(user);
    w->fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    w->connectedAt.reset();
    return w->fd;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* w = static_cast<HandshakeWatch*>(user);
    if (w->fd < 0) return 0;  // a reused connection: no handshake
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

// Inflates a gzip body as it arrives (one or more members, as RFC 1952
// allows). We ask only for gzip, so it is the only coding we undo; any other
// reaches the caller as it was sent.
class Gunzip {
public:
    Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
    ~Gunzip() {
        if (ok_) inflateEnd(&z_);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // Feeds `in`, handing each decoded piece to `out` (which returns false
    // to stop). False when the data is not gzip or `out` stopped.
    template <class Out>
    bool feed(std::string_view in, Out&& out) {
        if (!ok_) return false;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            if (ended_) {
                // Another member may follow; anything else is not gzip.
                if (z_.avail_in == 0) return true;
                if (inflateReset(&z_) != Z_OK) return false;
                ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(buffer_);
            z_.avail_out = sizeof buffer_;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
            size_t produced = sizeof buffer_ - z_.avail_out;
            if (produced > 0 && !out(buffer_, produced)) return false;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                continue;
            }
            // A full buffer may leave output pending inside zlib: go on
            // until it stops short, then all of this input is decoded.
            if (z_.avail_out > 0) return z_.avail_in == 0;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
    bool ended_ = false;
    char buffer_[64 << 10];
};

struct Received {
    size_t maxBody = kMaxReplyBodyBytes;
    std::string body;
    bool headersDone = false;  // the final status line and its headers arrived
    long lastStatus = 0;
    size_t headerBytes = 0;    // of the current reply's header
    bool bodyTooLarge = false;
    bool headerTooLarge = false;
    bool outOfMemory = false;
    // The current reply's framing, from its header.
    std::optional<size_t> contentLength;
    std::string contentEncoding;  // every Content-Encoding value, joined by ","
    bool bodyStarted = false;
    std::unique_ptr<Gunzip> gunzip;  // set when the body is gzip

    // Called at the first body bytes, when the header is complete.
    void startBody();
    // Appends decoded bytes; false (with a flag set) when they do not fit.
    bool append(const char* data, size_t len);
};

// The codings of a Content-Encoding list in order, lower case, without
// "identity".
std::vector<std::string> codings(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view c : split(list, ',')) {
        std::string name = asciiLower(trimOws(c));
        if (!name.empty() && name != "identity") out.push_back(std::move(name));
    }
    return out;
}

void Received::startBody() {
    bodyStarted = true;
    auto list = codings(contentEncoding);
    if (list.size() == 1 && (list[0] == "gzip" || list[0] == "x-gzip")) {
        gunzip = std::make_unique<Gunzip>();
    } else if (list.empty() && contentLength) {
        // The length on the wire is the body's own length only without a
        // coding; a compressed length says nothing about what it inflates to.
        reserveDocument(body, std::min(*contentLength, maxBody));
    }
}

// The body grows in one buffer, reserved from Content-Length when the body
// has no coding and doubled otherwise, never beyond the body limit: a body
// at the limit holds no more than the limit (a std::string's own growth
// could reach twice that). The decoded reply later keeps this very buffer.
constexpr size_t kFirstBodyBuffer = 64 << 10;

bool Received::append(const char* data, size_t len) {
    if (len > maxBody - body.size()) {
        bodyTooLarge = true;
        return false;
    }
    if (size_t need = body.size() + len; need > body.capacity()) {
        size_t grown = std::min(std::max({need, body.capacity() * 2, kFirstBodyBuffer}), maxBody);
        // reserve() would round up to twice the old capacity; a fresh
        // buffer gets exactly the size asked for.
        std::string bigger;
        reserveDocument(bigger, grown);
        bigger.append(body);
        body.swap(bigger);
    }
    body.append(data, len);
    return true;
}

constexpr long kReceiveBuffer = 512L << 10;

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    size_t len = size * n;
    // An exception must not pass through libcurl, and memory running out
    // is an answer like any other.
    try {
        if (!r->bodyStarted) r->startBody();
        // The limit is on what a gzip body inflates to; returning short
        // ends the transfer. A body that is not the gzip it claims to be
        // ends there too, keeping what was decoded.
        if (r->gunzip) {
            bool fed = r->gunzip->feed(std::string_view(data, len),
                                       [r](const char* piece, size_t count) { return r->append(piece, count); });
            return fed ? len : 0;
        }
        return r->append(data, len) ? len : 0;
    } catch (const std::bad_alloc&) {
        r->outOfMemory = true;
        return 0;
    }
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    std::string_view line(data, size * n);
    // A field's value: after the name and colon, without the line end and
    // the optional white space around it.
    auto value = [&line](size_t nameLength) {
        std::string_view v = line.substr(nameLength);
        if (v.ends_with('\n')) v.remove_suffix(1);
        if (v.ends_with('\r')) v.remove_suffix(1);
        return trimOws(v);
    };
    auto named = [&line](std::string_view name) {
        return line.size() > name.size() && equalsIgnoringAsciiCase(line.substr(0, name.size()), name);
    };
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        r->lastStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        r->headerBytes = 0;
        r->contentLength.reset();
        r->contentEncoding.clear();
    } else if ((line == "\r\n" || line == "\n") && (r->lastStatus < 100 || r->lastStatus >= 200)) {
        r->headersDone = true;
    } else if (named("content-length:")) {
        size_t length = 0;
        std::string_view v = value(15);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        if (ec == std::errc() && end != v.data()) r->contentLength = length;
    } else if (named("content-encoding:")) {
        if (r->contentEncoding.size() < 4096) {
            if (!r->contentEncoding.empty()) r->contentEncoding += ',';
            r->contentEncoding += value(17);
        }
    }
    r->headerBytes += line.size();
    if (r->headerBytes > kMaxReplyHeaderBytes) {
        r->headerTooLarge = true;
        return 0;
    }
    return size * n;
}

// What the trace of one request shows about its connection and its reply,
// gathered from libcurl's debug callback as the request goes on.
struct HopTrace {
    HopTrace(const http::Trace* t, const CurlApi* a, CURL* h, const HandshakeWatch* w)
        : trace(t), api(a), handle(h), watch(w) {}

    const http::Trace* trace;
    const CurlApi* api;
    CURL* handle;
    const HandshakeWatch* watch;  // its socket is set when this request opened a connection
    bool https = false;
    bool proxied = false;
    bool connectionShown = false;
    std::string tlsVersion;
    std::string alpn;

    void connection() {
        connectionShown = true;
        char* ip = nullptr;
        long port = 0;
        api->getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
        api->getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
        const bool fresh = watch->fd >= 0;
        std::string peer = std::string(ip ? ip : "?") + " port " + std::to_string(port);
        trace->line(std::string("connection: ") + (fresh ? "new" : "reused") + ", peer " + peer +
                    (proxied ? " (the proxy)" : ""));
        if (!https || !fresh) return;
        trace->line("TLS: " + (tlsVersion.empty() ? std::string("version not reported") : tlsVersion) +
                    ", application protocol " + (alpn.empty() ? std::string("not negotiated (http/1.1)") : alpn));
        curl_certinfo* certs = nullptr;
        if (api->getinfo(handle, CURLINFO_CERTINFO, &certs) != CURLE_OK || !certs || certs->num_of_certs < 1) {
            return;
        }
        std::string subject, issuer, expiry;
        for (curl_slist* item = certs->certinfo[0]; item; item = item->next) {
            std::string_view v(item->data);
            auto take = [&v](std::string_view key, std::string& into) {
                if (v.starts_with(key)) into = std::string(v.substr(key.size()));
            };
            take("Subject:", subject);
            take("Issuer:", issuer);
            take("Expire date:", expiry);
        }
        trace->line("certificate: subject " + quote(subject) + ", issuer " + quote(issuer) + ", expires " + expiry);
    }
};

// The lines of a header block, without their line ends.
std::vector<std::string_view> headerLines(std::string_view block) {
    std::vector<std::string_view> lines;
    for (std::string_view l : split(block, '\n')) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* t = static_cast<HopTrace*>(user);
    std::string_view text(data, size);
    try {
        if (type == CURLINFO_TEXT) {
            // libcurl's own notes name the TLS version and the protocol
            // the server accepted; nothing else in them is shown.
            constexpr std::string_view using_ = "SSL connection using ";
            if (auto at = text.find(using_); at != std::string_view::npos) {
                std::string_view v = text.substr(at + using_.size());
                t->tlsVersion = std::string(v.substr(0, v.find_first_of(" \r\n")));
            } else if (text.starts_with("ALPN") && text.find("server accepted") != std::string_view::npos) {
                std::string_view v = text.substr(0, text.find_first_of("\r\n"));
                t->alpn = std::string(v.substr(v.rfind(' ') + 1));
            }
        } else if (type == CURLINFO_HEADER_OUT) {
            // A proxy tunnel's CONNECT comes before the connection to the
            // server is complete; the request itself after it.
            if (!t->connectionShown && !text.starts_with("CONNECT ")) t->connection();
            for (std::string_view l : headerLines(text)) t->trace->line("> " + http::redactHeader(l));
        } else if (type == CURLINFO_HEADER_IN) {
            for (std::string_view l : headerLines(text)) t->trace->line("< " + http::redactHeader(l));
        }
    } catch (const std::bad_alloc&) {
        // A trace line lost to a lack of memory is not worth failing for.
    }
    return 0;
}

// The reply's sizes and the time split of one request, for the trace.
void traceReply(const http::Trace& trace, const CurlApi& api, CURL* h, long status, size_t decoded) {
    curl_off_t wire = 0, lookup = 0, connect = 0, tls = 0, firstByte = 0, total = 0;
    api.getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    api.getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    api.getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
    api.getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
    api.getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
    api.getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
    auto ms = [](curl_off_t us) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000.0);
        return std::string(buf);
    };
    trace.line("reply: status " + std::to_string(status) + ", body " + std::to_string(wire) + " bytes on the wire, " +
               std::to_string(decoded) + " decoded");
    trace.line("time from the start: name lookup " + ms(lookup) + ", connect " + ms(connect) + ", TLS " +
               (tls > 0 ? ms(tls) : std::string("none")) + ", first byte " + ms(firstByte) + ", total " + ms(total));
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
        CURLcode rc = settings_.refuses && settings_.refuses(name) ? CURLE_UNKNOWN_OPTION
                                                                   : api_.setopt(h_, option, value);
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
        CURLcode rc = settings_.refuses && settings_.refuses(name) ? CURLE_UNKNOWN_OPTION
                                                                   : api_.setopt(h_, option, value);
        (void)rc;
    }
    const std::string& refused() const { return refused_; }

private:
    const CurlApi& api_;
    CURL* h_;
    const CurlSettings& settings_;
    std::string refused_;
};

#define QM_SET(opts, option, value) (opts).set(option, #option, value)
#define QM_PREFER(opts, option, value) (opts).prefer(option, #option, value)

class CurlTransport final : public Transport {
public:
    explicit CurlTransport(CurlSettings settings) : settings_(std::move(settings)) {}

    Result<HttpReply> exchange(const HttpRequest& request) override {
        const http::Trace trace = http::Trace::forExchange(request, settings_.getenv, *settings_.output);
        return http::exchange(
            request, [this](const http::HopRequest& r) { return hop(r); }, settings_.getenv, trace);
    }

    // The process-wide transport is never destroyed, so its connections
    // live until exit; one made for a test closes its handle.
    ~CurlTransport() override {
        if (handle_) api_->cleanup(handle_);
    }

private:
    // Loads the library on the first request only.
    const CurlApi* api() {
        if (!api_ && loadError_.empty()) {
            auto loaded = loadCurl(settings_.library);
            if (loaded) api_ = *loaded;
            else loadError_ = loaded.error();
        }
        return api_ ? &*api_ : nullptr;
    }

    std::expected<http::HopReply, http::HopError> hop(const http::HopRequest& r) {
        const CurlApi* c = api();
        if (!c) return std::unexpected(http::HopError{loadError_, false});
        if (!handle_) handle_ = c->easyInit();
        if (!handle_) return std::unexpected(http::HopError{"libcurl could not start", false});
        CURL* h = handle_;
        c->reset(h);  // keeps the handle's live connections

        char errbuf[CURL_ERROR_SIZE] = {};
        Received rx;
        rx.maxBody = settings_.maxBodyBytes;
        HandshakeWatch watch{c, h, -1, std::nullopt, false};
        const std::string url = http::escapeForWire(r.url);
        const bool https = r.https;

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : r.headers) {
            headers = c->slistAppend(headers, (name + ": " + value).c_str());
        }
        headers = c->slistAppend(headers, "Expect:");  // send bodies at once
        struct FreeList {
            const CurlApi* c;
            curl_slist* list;
            ~FreeList() { c->slistFree(list); }
        } freeHeaders{c, headers};

        Options o(*c, h, settings_);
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
        HopTrace hopTrace(r.trace, c, h, &watch);
        hopTrace.https = https;
        hopTrace.proxied = !r.proxy.empty();
        const bool tracing = r.trace && r.trace->on();
        if (tracing) {
            QM_SET(o, CURLOPT_DEBUGFUNCTION, onDebug);
            QM_SET(o, CURLOPT_DEBUGDATA, &hopTrace);
            QM_SET(o, CURLOPT_VERBOSE, 1L);
            QM_PREFER(o, CURLOPT_CERTINFO, 1L);
            // A socket opened for this request tells a new connection
            // from a reused one.
            QM_SET(o, CURLOPT_OPENSOCKETFUNCTION, openSocket);
            QM_SET(o, CURLOPT_OPENSOCKETDATA, &watch);
        }
        if (https) {
            QM_SET(o, CURLOPT_OPENSOCKETFUNCTION, openSocket);
            QM_SET(o, CURLOPT_OPENSOCKETDATA, &watch);
            QM_SET(o, CURLOPT_XFERINFOFUNCTION, onProgress);
            QM_SET(o, CURLOPT_XFERINFODATA, &watch);
            QM_SET(o, CURLOPT_NOPROGRESS, 0L);
        }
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
        if (!o.refused().empty()) return std::unexpected(http::HopError{o.refused(), false});

        CURLcode rc = c->perform(h);
        // The list is freed on return; the handle must not keep pointing at
        // it. A reset before the next request clears everything else.
        (void)c->setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

        long status = 0;
        c->getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (tracing && status > 0) traceReply(*r.trace, *c, h, status, rx.body.size());
        if (watch.expired) return std::unexpected(http::HopError{"TLS handshake timeout (10 s)", true});
        if (rx.outOfMemory) return std::unexpected(http::HopError{"out of memory while reading the reply", false});
        if (rx.bodyTooLarge) {
            const size_t limit = settings_.maxBodyBytes;
            return std::unexpected(http::HopError{
                "reply body larger than the limit of " +
                    (limit % (1 << 20) ? std::to_string(limit) + " bytes" : std::to_string(limit >> 20) + " MiB"),
                false});
        }
        // libcurl reports a single header line over its own limit as "Out of
        // memory"; before the header has ended that is what it means.
        if (rx.headerTooLarge || (rc == CURLE_OUT_OF_MEMORY && !rx.headersDone)) {
            return std::unexpected(http::HopError{"reply header too large", false});
        }
        // A failure after the status line and headers arrived is a cut body,
        // not a failed exchange: what was read is the body.
        if (rc != CURLE_OK && !(rx.headersDone && status > 0)) {
            std::string cause = errbuf[0] ? errbuf : c->strerror(rc);
            // Bytes of the request went out: the server may have read it.
            long requestBytes = 0;
            const bool sent = c->getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK && requestBytes > 0;
            return std::unexpected(http::HopError{cause, rc == CURLE_OPERATION_TIMEDOUT, sent});
        }
        http::HopReply reply{status, std::move(rx.body), {}};
        char* location = nullptr;
        if (c->getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            reply.location = location;
        }
        return reply;
    }

    CurlSettings settings_;
    std::optional<CurlApi> api_;
    std::string loadError_;
    CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> makeCurlTransport(CurlSettings settings) {
    return std::make_unique<CurlTransport>(std::move(settings));
}

Transport& httpTransport() {
    static CurlTransport* t = new CurlTransport(CurlSettings{});  // never destroyed: no teardown at exit
    return *t;
}

}  // namespace qm
