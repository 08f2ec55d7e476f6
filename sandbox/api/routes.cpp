/*
 * Turns one HTTP request into one response. handle first offers the request to the web pages, and
 * route takes what they leave: it answers /healthz, finds the table entry for path and method,
 * checks the API key, parses the JSON body of a POST that needs one, and calls the entry's
 * handler. Handlers turn the body or query into a typed request and pass it to the service, whose
 * outcome becomes the reply. The constructor and addPageRoutes fill the table, and handling a
 * request only reads it.
 */
#include "sandbox/api/routes.hpp"

#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "sandbox/api/replies.hpp"
#include "sandbox/api/requests.hpp"
#include "sandbox/api/views.hpp"
#include "sandbox/http/target.hpp"
#include "sandbox/web/pages.hpp"

namespace sandbox {

using http::Response;
using qm::JsonTree;
using qm::Value;

namespace {

// "Bearer KEY" with the scheme in any letter case; nothing when absent.
std::optional<std::string> bearer(const http::Request& req) {
    // Three results: nothing when the header is absent, an empty text when it is malformed,
    // otherwise the key. route words its 401 differently for the first case.
    const std::string* header = req.header("authorization");
    if (!header) return std::nullopt;
    const std::string& v = *header;
    constexpr std::string_view scheme = "bearer";
    // The <= also refuses a bare "Bearer", so reading v[scheme.size()] below stays within the
    // text.
    if (v.size() <= scheme.size() || !qm::equalsIgnoringAsciiCase(std::string_view(v).substr(0, scheme.size()), scheme))
        return std::string();
    if (v[scheme.size()] != ' ') return std::string();
    size_t start = v.find_first_not_of(' ', scheme.size());
    if (start == std::string::npos) return std::string();
    // For "Bearer  abc " start is 8 and end is 10, so substr takes the 3 characters "abc".
    size_t end = v.find_last_not_of(" \t");
    return v.substr(start, end - start + 1);
}

// Matches the path against a pattern; fills the placeholder values.
bool matches(std::string_view pattern, const std::vector<std::string>& path, std::vector<std::string>& args) {
    auto parts = http::pathSegments(pattern);
    if (parts.size() != path.size()) return false;
    // Collected apart from args, so a mismatch halfway leaves the caller's list untouched.
    std::vector<std::string> found;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "{}") {
            // A placeholder needs a non-empty segment, so no handler gets an empty id from the
            // path.
            if (path[i].empty()) return false;
            found.push_back(path[i]);
        } else if (parts[i] != path[i]) {
            return false;
        }
    }
    args = std::move(found);
    return true;
}

Response methodNotAllowed(const std::string& allowed) {
    // The same list goes into the message and the Allow header.
    Response res = http::errorResponse(405, "method not allowed; use " + allowed);
    res.headers.push_back({"Allow", allowed});
    return res;
}

// Parses a body into a typed request and hands it on, or refuses it.
template <class T, class F>
Response withBody(Parsed<T> parsed, F&& next) {
    // next runs before parsed goes out of scope, so handlers may capture by reference and use the
    // value they are given.
    if (!parsed) return badRequest(parsed.error());
    return next(*parsed);
}

}  // namespace

Routes::Routes(Service& service) : service_(service) {
    // args[i] is the i-th "{}" of the pattern. matches fills one value for each, so i must stay
    // below the number of placeholders.
    const auto ref = [](const Call& c, size_t i) { return textRef(c.args[i]); };
    // Handlers capture this, so a copied or moved Routes would hold handlers that still point at
    // the old object.
    routes_ = {
        {"GET", "/api/v1/whoami", [](const Call& c) { return data(200, view(c.who)); }},
        {"GET", "/api/v1/projects", [this](const Call&) { return reply(200, service_.projects()); }},
        {"GET", "/api/v1/projects/{}", [this, ref](const Call& c) { return reply(200, service_.project(ref(c, 0))); }},
        {"POST", "/api/v1/projects/{}/releases",
         [this, ref](const Call& c) {
             return withBody(newRelease(c.body), [&](const NewRelease& r) {
                 return reply(201, service_.createRelease(ref(c, 0), r, c.who));
             });
         }},
        {"GET", "/api/v1/deployments",
         [this](const Call& c) {
             return withBody(deploymentFilter(c.req.query),
                             [&](const DeploymentFilter& f) { return reply(200, service_.deployments(f)); });
         }},
        {"POST", "/api/v1/deployments",
         [this](const Call& c) {
             return withBody(newDeployment(c.body),
                             [&](const NewDeployment& r) { return reply(201, service_.createDeployment(r, c.who)); });
         }},
        {"GET", "/api/v1/deployments/{}",
         [this, ref](const Call& c) { return reply(200, service_.deployment(ref(c, 0))); }},
        {"GET", "/api/v1/deployments/{}/logs",
         [this, ref](const Call& c) {
             // The cursor is checked before the deployment is looked up, so a bad "after" gives
             // 400 even for an unknown id.
             return withBody(afterCursor(http::queryValue(c.req.query, "after")),
                             [&](int64_t after) { return reply(200, service_.logs(ref(c, 0), after)); });
         }},
        {"POST", "/api/v1/deployments/{}/cancel",
         [this, ref](const Call& c) { return reply(200, service_.cancel(ref(c, 0), c.who)); }, false},
        {"POST", "/api/v1/rollback",
         [this](const Call& c) {
             return withBody(rollbackRequest(c.body),
                             [&](const RollbackRequest& r) { return reply(201, service_.rollback(r, c.who)); });
         }},
        {"GET", "/api/v1/runbooks",
         [this](const Call& c) {
             auto project = http::queryValue(c.req.query, "project_id");
             if (!project) return badRequest("query parameter project_id is required");
             return reply(200, service_.runbooks(textRef(*project)));
         }},
        {"POST", "/api/v1/runbooks/{}/run",
         [this, ref](const Call& c) {
             return withBody(runbookRun(c.body), [&](const RunbookRunRequest& r) {
                 return reply(201, service_.runRunbook(ref(c, 0), r, c.who));
             });
         }},
        {"GET", "/api/v1/whats-deployed", [this](const Call&) { return reply(200, service_.whatsDeployed()); }},
    };
    // These entries join the same table, so route applies the same key check and body rules to
    // them.
    addPageRoutes();
}

Response Routes::handle(const http::Request& req) {
    if (auto page = web::page(req)) return std::move(*page);
    Response res = route(req);
    // Covers error replies too, such as a 401 or 404 under a page address.
    if (web::isPageNamespace(req.path)) web::addPageHeaders(res);
    return res;
}

Response Routes::route(const http::Request& req) {
    // HEAD finds the GET entries; the 404 text below still shows the method as sent.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    // Answered before the key check, so a health probe needs no key.
    if (req.path == "/healthz") {
        if (method != "GET") return methodNotAllowed("GET");
        JsonTree::Object ok;
        ok["status"] = "ok";
        return data(200, JsonTree(std::move(ok)));
    }
    auto path = http::pathSegments(req.path);
    const Route* route = nullptr;
    std::vector<std::string> args;
    std::string allowed;
    // A path match with another method does not end the search but adds to allowed: PUT on
    // /api/v1/deployments collects "GET, POST" for the 405.
    for (const auto& r : routes_) {
        std::vector<std::string> a;
        if (!matches(r.pattern, path, a)) continue;
        if (method == r.method) {
            route = &r;
            args = std::move(a);
            break;
        }
        allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
    }
    // Decided before the key is read, so an unknown path or wrong method gets its 404 or 405 with
    // or without a key.
    if (!route) {
        if (!allowed.empty()) return methodNotAllowed(allowed);
        return http::errorResponse(404, "no such endpoint: " + req.method + " " + req.path);
    }

    auto key = bearer(req);
    if (!key) return http::errorResponse(401, "missing API key: send the header Authorization: Bearer <key>");
    // An empty key skips the lookup and counts as one that found no caller, ending in "invalid API
    // key" below.
    auto who = key->empty() ? Outcome<std::optional<Caller>>() : service_.authenticate(*key);
    // A failed lookup gets the status of its fault; a lookup that worked but found no caller is
    // the 401 on the next line.
    if (!who) return http::errorResponse(statusOf(who.error().fault), who.error().message);
    if (!*who) return http::errorResponse(401, "invalid API key");

    // Declared outside the if so that the document is still alive while the handler reads body,
    // which comes from its root.
    std::optional<qm::Document> bodyDocument;
    Value body;
    // An entry with takesBody false, such as cancel, ignores whatever body is sent.
    if (std::string_view(route->method) == "POST" && route->takesBody) {
        auto parsed = parseBody(req.body);
        if (!parsed) return badRequest(parsed.error());
        bodyDocument.emplace(std::move(*parsed));
        body = bodyDocument->root();
    }
    // Call holds only references, partly to locals of this method, so a handler must not keep it
    // after returning.
    return route->handler(Call{req, **who, args, body});
}

}  // namespace sandbox
