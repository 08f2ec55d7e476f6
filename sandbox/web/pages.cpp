#include "sandbox/web/pages.hpp"

#include <algorithm>
#include <string>

#include "sandbox/http/target.hpp"
#include "sandbox/web/assets.hpp"

namespace sandbox::web {

namespace {

std::string_view asset(std::string_view name) {
    for (size_t i = 0; i < kAssetCount; ++i) {
        if (kAssets[i].name == name) return kAssets[i].body;
    }
    return {};
}

std::string_view typeOf(std::string_view name) {
    // The pages' script is a set of ES modules: a browser runs a module only
    // when it comes with a JavaScript type.
    if (name.ends_with(".mjs")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "text/html; charset=utf-8";
}

// Addresses that show a page: the script picks the page from the address.
bool isPagePath(std::string_view path) {
    static constexpr std::string_view fixed[] = {"/", "/sign-in", "/projects", "/deployments", "/runbooks", kKeysPage};
    if (std::find(std::begin(fixed), std::end(fixed), path) != std::end(fixed)) return true;
    constexpr std::string_view deployment = "/deployments/";
    if (!path.starts_with(deployment)) return false;
    std::string_view id = path.substr(deployment.size());
    return !id.empty() && id.size() <= 15 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A page's own address for one written with percent escapes the API would
// decode ("/deployments/%31" is "/deployments/1"), or nothing.
std::optional<std::string> canonicalPage(std::string_view path) {
    if (path.find('%') == std::string_view::npos) return std::nullopt;
    std::string plain;
    auto segments = http::pathSegments(path);
    for (size_t i = 1; i < segments.size(); ++i) {
        const std::string& s = segments[i];
        auto unreserved = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        };
        if (!std::all_of(s.begin(), s.end(), unreserved)) return std::nullopt;
        plain += '/';
        plain += s;
    }
    if (plain.empty()) plain.push_back('/');
    if (!isPagePath(plain)) return std::nullopt;
    return plain;
}

// An address a person may have typed or followed: anything but the API's
// and the assets'. Mistyped, it gets the pages' own "Not found".
bool isBrowsable(std::string_view path) {
    return !path.starts_with("/api/") && path != "/api" && !path.starts_with("/ui/") && path != "/healthz";
}

}  // namespace

bool isPageNamespace(std::string_view path) { return path.starts_with("/ui/"); }

void addPageHeaders(http::Response& res) {
    // Nothing here needs a <base> or a form sent anywhere: the script sends
    // every form itself, so injected markup can redirect neither.
    res.headers.push_back(
        {"Content-Security-Policy", "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
    res.headers.push_back({"X-Content-Type-Options", "nosniff"});
    res.headers.push_back({"Referrer-Policy", "no-referrer"});
}

std::optional<http::Response> page(const http::Request& req) {
    std::string_view name;
    int status = 200;
    const bool reads = req.method == "GET" || req.method == "HEAD";
    if (auto plain = reads ? canonicalPage(req.path) : std::nullopt) {
        // The page's script reads its own address: send it the plain one.
        http::Response res;
        res.status = 308;
        res.contentType = "text/plain; charset=utf-8";
        res.headers.push_back({"Location", *plain + (req.query.empty() ? "" : "?" + req.query)});
        addPageHeaders(res);
        return res;
    }
    if (isPagePath(req.path)) {
        name = "index.html";
    } else if (isBrowsable(req.path) && (req.method == "GET" || req.method == "HEAD")) {
        name = "index.html";
        status = 404;
    } else if (isPageNamespace(req.path) && !req.path.starts_with("/ui/api/")) {
        name = std::string_view(req.path).substr(4);
        if (asset(name).empty() || name == "index.html") return std::nullopt;
    } else {
        return std::nullopt;
    }
    http::Response res;
    if (req.method != "GET" && req.method != "HEAD") {
        res = http::errorResponse(405, "method not allowed; use GET");
        res.headers.push_back({"Allow", "GET"});
    } else {
        res.status = status;
        res.body = std::string(asset(name));
        res.contentType = std::string(typeOf(name));
    }
    addPageHeaders(res);
    return res;
}

}  // namespace sandbox::web
