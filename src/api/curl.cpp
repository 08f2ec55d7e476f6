// The only file that speaks to libcurl. The library is loaded with dlopen on
// the first request, so commands that never reach the network (version,
// help, login) do not pay for loading it and its dependencies.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <cstdlib>

#include "api/http.hpp"

namespace qm {
namespace {

struct CurlApi {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*reset)(CURL*);
    const char* (*strerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFree)(curl_slist*);
};

// Loads libcurl once; null when it is not installed.
const CurlApi* curlApi() {
    static const CurlApi* api = [] () -> const CurlApi* {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static CurlApi a;
        bool ok = true;
        auto load = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        load(a.globalInit, "curl_global_init");
        load(a.easyInit, "curl_easy_init");
        load(a.setopt, "curl_easy_setopt");
        load(a.perform, "curl_easy_perform");
        load(a.getinfo, "curl_easy_getinfo");
        load(a.reset, "curl_easy_reset");
        load(a.strerror, "curl_easy_strerror");
        load(a.slistAppend, "curl_slist_append");
        load(a.slistFree, "curl_slist_free_all");
        if (!ok || a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &a;
    }();
    return api;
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

struct Received {
    std::string body;
    bool headersDone = false;  // the final status line and its headers arrived
    long lastStatus = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Received*>(user)->body.append(data, size * n);
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        r->lastStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && (r->lastStatus < 100 || r->lastStatus >= 200)) {
        r->headersDone = true;
    }
    return size * n;
}

class CurlTransport final : public Transport {
public:
    Result<HttpReply> exchange(const HttpRequest& request) override {
        auto env = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        return http::exchange(request, [this](const http::HopRequest& r) { return hop(r); }, env);
    }

    ~CurlTransport() override = default;  // the handle lives until exit, like its connections

private:
    std::expected<http::HopReply, http::HopError> hop(const http::HopRequest& r) {
        const CurlApi* c = curlApi();
        if (!c) return std::unexpected(http::HopError{"libcurl (libcurl.so.4) could not be loaded", false});
        if (!handle_) handle_ = c->easyInit();
        if (!handle_) return std::unexpected(http::HopError{"libcurl could not start", false});
        CURL* h = handle_;
        c->reset(h);  // keeps the handle's live connections

        char errbuf[CURL_ERROR_SIZE] = {};
        Received rx;
        std::string url = http::escapeForWire(r.url);
        c->setopt(h, CURLOPT_URL, url.c_str());
        c->setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        c->setopt(h, CURLOPT_NOSIGNAL, 1L);
        c->setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        c->setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        c->setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        c->setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        c->setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        c->setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        c->setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) c->setopt(h, CURLOPT_CAINFO, f);
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) c->setopt(h, CURLOPT_CAPATH, d);
        c->setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
        // Our own proxy choice, never libcurl's reading of the environment.
        c->setopt(h, CURLOPT_PROXY, r.proxy.c_str());
        c->setopt(h, CURLOPT_NOPROXY, "");
        c->setopt(h, CURLOPT_TIMEOUT_MS, r.timeoutMs);
        c->setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(r.timeoutMs, 30'000L));
        c->setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        c->setopt(h, CURLOPT_WRITEDATA, &rx);
        c->setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        c->setopt(h, CURLOPT_HEADERDATA, &rx);
        HandshakeWatch watch{c, h, -1, std::nullopt, false};
        if (r.url.starts_with("https:") || r.url.starts_with("HTTPS:")) {
            c->setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
            c->setopt(h, CURLOPT_OPENSOCKETDATA, &watch);
            c->setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
            c->setopt(h, CURLOPT_XFERINFODATA, &watch);
            c->setopt(h, CURLOPT_NOPROGRESS, 0L);
        }

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : r.headers) {
            headers = c->slistAppend(headers, (name + ": " + value).c_str());
        }
        headers = c->slistAppend(headers, "Expect:");  // send bodies at once
        c->setopt(h, CURLOPT_HTTPHEADER, headers);

        if (r.method == "GET") {
            c->setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            if (r.method != "POST") c->setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            c->setopt(h, CURLOPT_POST, 1L);
            const char* body = r.body ? r.body->c_str() : "";
            size_t size = r.body ? r.body->size() : 0;
            c->setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            c->setopt(h, CURLOPT_POSTFIELDS, body);
        }

        CURLcode rc = c->perform(h);
        c->setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        c->slistFree(headers);

        long status = 0;
        c->getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A failure after the status line and headers arrived is a cut body,
        // not a failed exchange: what was read is the body.
        if (watch.expired) return std::unexpected(http::HopError{"TLS handshake timeout (10 s)", true});
        if (rc != CURLE_OK && !(rx.headersDone && status > 0)) {
            std::string cause = errbuf[0] ? errbuf : c->strerror(rc);
            return std::unexpected(http::HopError{cause, rc == CURLE_OPERATION_TIMEDOUT});
        }
        http::HopReply reply{status, std::move(rx.body), {}};
        char* location = nullptr;
        if (c->getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            reply.location = location;
        }
        return reply;
    }

    CURL* handle_ = nullptr;
};

}  // namespace

Transport& httpTransport() {
    static CurlTransport* t = new CurlTransport;  // never destroyed: no teardown at exit
    return *t;
}

}  // namespace qm
