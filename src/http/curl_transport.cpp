// The Transport on libcurl. The library is loaded on the first request, so
// commands that never reach the network (version, help, login) do not pay
// for loading it and the thirty-odd libraries it pulls in; one easy handle
// then serves the whole run, so its requests share connections.
#include <memory>
#include <optional>

#include "http/curl_exchange.hpp"
#include "http/curl_library.hpp"
#include "http/rules.hpp"
#include "http/trace.hpp"
#include "http/transport.hpp"

namespace qm {
namespace {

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
    const http::CurlApi* api() {
        if (!api_ && loadError_.empty()) {
            auto loaded = http::loadCurl(settings_.library);
            if (loaded) api_ = *loaded;
            else loadError_ = loaded.error();
        }
        return api_ ? &*api_ : nullptr;
    }

    std::expected<http::HopReply, http::HopError> hop(const http::HopRequest& r) {
        const http::CurlApi* c = api();
        if (!c) return std::unexpected(http::HopError{loadError_, false});
        if (!handle_) handle_ = c->easyInit();
        if (!handle_) return std::unexpected(http::HopError{"libcurl could not start", false});
        return http::curlHop(*c, handle_, settings_, r);
    }

    CurlSettings settings_;
    std::optional<http::CurlApi> api_;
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
