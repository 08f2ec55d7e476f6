/*
 * Serves the JSON API by passing requests of the registered methods to one Router, which matches
 * the path, checks the key, parses the body and calls the store. Results go out as an object with
 * a single member, "data" or "error". The handlers set in installRoutes wrap that path: one
 * refuses oversized requests before the body is read, others give the same envelope to errors
 * raised outside the router. The store is held by reference and must outlive the server.
 */
#include "routes.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

using qm::Value;

namespace {

// Longest path routed; longer ones are refused before any matching.
constexpr size_t kMaxPath = 2048;

// Every JSON reply is written here, so the envelope has one shape: a message "not found" sent as
// "error" becomes {"error":"not found"} and a newline. no-store keeps caches from holding replies
// that depend on the key and on changing state.
void send(httplib::Response& res, int status, const Value& payload, std::string_view member) {
    Value::Object envelope;
    envelope[std::string(member)] = payload;
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(qm::writeCompact(Value(std::move(envelope))) + "\n",
                    "application/json");
}

void sendData(httplib::Response& res, int status, const Value& data) {
    send(res, status, data, "data");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    // HTTP requires a 401 to name the scheme the client should use.
    if (status == 401) res.set_header("WWW-Authenticate", "Bearer realm=\"quillmast-sandbox\"");
    send(res, status, Value(message), "error");
}

// okStatus applies only to success; a failed outcome brings its own status and message.
void sendOutcome(httplib::Response& res, int okStatus, const Outcome<Value>& out) {
    if (out) {
        sendData(res, okStatus, *out);
    } else {
        sendError(res, out.error().status, out.error().message);
    }
}

// Texts for replies that come with a status but no message. The 413 text is also used by the check
// on Content-Length, so both refusals read alike.
std::string defaultMessage(int status) {
    switch (status) {
    case 400: return "malformed HTTP request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large (JSON bodies may hold up to " + std::to_string(kMaxBody) + " bytes)";
    case 414: return "request URI too long";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal server error" : "request refused";
    }
}

// "Bearer KEY" with the scheme in any letter case; nothing when absent.
std::optional<std::string> bearer(const httplib::Request& req) {
    // There are three results: nothing without the header, an empty string for a header that is
    // not a usable bearer key, and otherwise the key. dispatch answers "missing" for the first and
    // "invalid" for the second.
    if (!req.has_header("Authorization")) return std::nullopt;
    std::string v = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer";
    // Guarantees that the loop and the test for the space after the scheme stay inside the string.
    if (v.size() <= scheme.size()) return std::string();
    for (size_t i = 0; i < scheme.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 0x7f may be.
        if (std::tolower(static_cast<unsigned char>(v[i])) != scheme[i]) return std::string();
    }
    if (v[scheme.size()] != ' ') return std::string();
    size_t start = v.find_first_not_of(' ', scheme.size());
    if (start == std::string::npos) return std::string();
    // Extra blanks around the key are dropped: in "Bearer  abc " start is 8 and end is 10, which
    // gives the three characters "abc".
    size_t end = v.find_last_not_of(" \t");
    return v.substr(start, end - start + 1);
}

// Splits at each slash and keeps empty pieces: "/api/v1" gives "", "api", "v1", and a trailing
// slash adds another "". The pieces are views into `path`, whose text must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

using Args = std::vector<std::string>;
using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Caller&,
                                   const Args&, const Value& body)>;

// One row of the routing table. The handler receives the placeholder values in pattern order, so a
// pattern with one "{}" fills exactly a[0].
struct Route {
    const char* method;
    const char* pattern;  // "{}" stands for one path segment
    Handler handler;
    bool takesBody = true;  // for POST: a JSON object is required
};

// Matches the path against a pattern; fills the placeholder values.
bool matches(std::string_view pattern, const std::vector<std::string_view>& path, Args& args) {
    // "/api/v1/deployments/{}/logs" matches "/api/v1/deployments/12/logs" and yields {"12"}. The
    // counts must be equal, so a trailing slash makes a path that does not match.
    auto parts = segments(pattern);
    if (parts.size() != path.size()) return false;
    Args found;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "{}") {
            // Without this, "/api/v1/projects/" would match the route for one project with an
            // empty name.
            if (path[i].empty()) return false;
            found.emplace_back(path[i]);
        } else if (parts[i] != path[i]) {
            return false;
        }
    }
    // Assigned only on a full match, so a failed attempt leaves the caller's args untouched.
    args = std::move(found);
    return true;
}

// Holds the route table and runs requests against it. The handlers capture `this`, so a Router
// must stay where it was built; installRoutes keeps it in a shared_ptr. After construction the
// table is only read, which lets server threads share it without a lock.
class Router {
public:
    Router(Store& store) : store_(store) {
        // An absent parameter comes back as an empty string, the same as "after=". Handlers
        // therefore pass has_param along, so the store can tell the two apart.
        auto get = [](const httplib::Request& req, const char* name) {
            return req.get_param_value(name);
        };
        routes_ = {
            {"GET", "/api/v1/whoami",
             [this](auto&, auto& res, auto& who, auto&, auto&) {
                 sendOutcome(res, 200, store_.whoami(who));
             }},
            {"GET", "/api/v1/projects",
             [this](auto&, auto& res, auto&, auto&, auto&) {
                 sendOutcome(res, 200, store_.projects());
             }},
            {"GET", "/api/v1/projects/{}",
             [this](auto&, auto& res, auto&, auto& a, auto&) {
                 sendOutcome(res, 200, store_.project(a[0]));
             }},
            {"POST", "/api/v1/projects/{}/releases",
             [this](auto&, auto& res, auto& who, auto& a, auto& body) {
                 sendOutcome(res, 201, store_.createRelease(a[0], body, who));
             }},
            {"GET", "/api/v1/deployments",
             [this](auto&, auto& res, auto&, auto&, auto&) {
                 sendOutcome(res, 200, store_.recentDeployments());
             }},
            {"POST", "/api/v1/deployments",
             [this](auto&, auto& res, auto& who, auto&, auto& body) {
                 sendOutcome(res, 201, store_.createDeployment(body, who));
             }},
            {"GET", "/api/v1/deployments/{}",
             [this](auto&, auto& res, auto&, auto& a, auto&) {
                 sendOutcome(res, 200, store_.deployment(a[0]));
             }},
            {"GET", "/api/v1/deployments/{}/logs",
             [this, get](auto& req, auto& res, auto&, auto& a, auto&) {
                 sendOutcome(res, 200,
                             store_.logs(a[0], get(req, "after"), req.has_param("after")));
             }},
            {"POST", "/api/v1/deployments/{}/cancel",
             [this](auto&, auto& res, auto& who, auto& a, auto&) {
                 // The false below sets takesBody: a cancel needs no body, and one that is sent is
                 // not parsed.
                 sendOutcome(res, 200, store_.cancel(a[0], who));
             },
             false},
            {"POST", "/api/v1/rollback",
             [this](auto&, auto& res, auto& who, auto&, auto& body) {
                 sendOutcome(res, 201, store_.rollback(body, who));
             }},
            {"GET", "/api/v1/runbooks",
             [this, get](auto& req, auto& res, auto&, auto&, auto&) {
                 sendOutcome(res, 200,
                             store_.runbooks(get(req, "project_id"), req.has_param("project_id")));
             }},
            {"POST", "/api/v1/runbooks/{}/run",
             [this](auto&, auto& res, auto& who, auto& a, auto& body) {
                 sendOutcome(res, 201, store_.runRunbook(a[0], body, who));
             }},
            {"GET", "/api/v1/whats-deployed",
             [this](auto&, auto& res, auto&, auto&, auto&) {
                 sendOutcome(res, 200, store_.whatsDeployed());
             }},
        };
    }

    // The order decides which error a client sees: path length, health check, endpoint and method,
    // key, then body. Unknown endpoints thus get 404 or 405 even without a key, and a body is
    // parsed only for an authenticated caller.
    void dispatch(const httplib::Request& req, httplib::Response& res) {
        if (req.path.size() > kMaxPath) {
            sendError(res, 414, "request path longer than " + std::to_string(kMaxPath) + " bytes");
            return;
        }
        // Answered before the key check, so a health probe needs no key.
        if (req.path == "/healthz") {
            if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(res, "GET");
            Value::Object ok;
            ok["status"] = "ok";
            sendData(res, 200, Value(std::move(ok)));
            return;
        }
        auto path = segments(req.path);
        const Route* route = nullptr;
        Args args;
        std::string allowed;
        // The first row whose pattern and method both fit wins. Rows that fit only by path add
        // their method to `allowed`: DELETE on /api/v1/deployments collects "GET, POST" and ends
        // in a 405, while an empty list means 404.
        for (const auto& r : routes_) {
            Args a;
            if (!matches(r.pattern, path, a)) continue;
            // HEAD uses the GET rows, so the table needs none of its own.
            const std::string method = req.method == "HEAD" ? "GET" : req.method;
            if (method == r.method) {
                route = &r;
                args = std::move(a);
                break;
            }
            allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
        }
        if (!route) {
            if (!allowed.empty()) return methodNotAllowed(res, allowed);
            sendError(res, 404, "no such endpoint: " + req.method + " " + req.path);
            return;
        }

        auto key = bearer(req);
        if (!key) {
            sendError(res, 401, "missing API key: send the header Authorization: Bearer <key>");
            return;
        }
        // An empty key is refused without asking the store.
        auto who = key->empty() ? std::nullopt : store_.authenticate(*key);
        if (!who) {
            sendError(res, 401, "invalid API key");
            return;
        }

        Value body;
        if (std::string_view(route->method) == "POST" && route->takesBody) {
            // Catches bodies of nothing but whitespace, to give a clearer message than the one for
            // a parse failure.
            if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
                sendError(res, 400, "request body is empty; send a JSON object");
                return;
            }
            auto parsed = qm::parseJSON(req.body);
            if (!parsed) {
                sendError(res, 400, "request body is not valid JSON");
                return;
            }
            body = std::move(*parsed);
        }
        // `body` is still a default Value for GET and for routes that take none. For the others it
        // is whatever JSON was parsed, as its type is not checked here.
        route->handler(req, res, *who, args, body);
    }

private:
    // A 405 must carry an Allow header; the same list goes into the message.
    void methodNotAllowed(httplib::Response& res, const std::string& allowed) {
        res.set_header("Allow", allowed);
        sendError(res, 405, "method not allowed; use " + allowed);
    }

    Store& store_;
    std::vector<Route> routes_;
};

// One line per request on standard error, written with one call so lines
// of concurrent requests never interleave. The client's address and port
// show which requests shared a connection. Headers (the key) are never
// logged.
void logRequest(const httplib::Request& req, const httplib::Response& res) {
    std::string line = req.method + " " + req.path;
    if (!req.params.empty()) {
        line += "?";
        bool first = true;
        for (const auto& [k, v] : req.params) {
            line += (first ? "" : "&") + k + "=" + v;
            first = false;
        }
    }
    // The cut comes before the status and sizes are appended, so a long query cannot push them out
    // of the line.
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    // Parameters are already decoded, so a %0A would otherwise break the entry in two. Bytes from
    // 0x80 up are kept, leaving UTF-8 text readable.
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    line += " -> " + std::to_string(res.status) + " (" + std::to_string(res.body.size()) +
            " bytes) from " + req.remote_addr + ":" + std::to_string(req.remote_port) + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace

// Call this once, before the server starts listening. Each registration copies `handle`, and the
// copies share one Router that lives as long as they do.
void installRoutes(httplib::Server& server, Store& store, bool logRequests) {
    auto router = std::make_shared<Router>(store);
    auto handle = [router](const httplib::Request& req, httplib::Response& res) {
        try {
            router->dispatch(req, res);
        } catch (const std::exception& e) {
            std::string line = std::string("internal error: ") + e.what() + "\n";
            [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
            // Drops headers the failed handler may have set, so that they do not go out with the
            // 500.
            res.headers.clear();
            sendError(res, 500, "internal server error");
        }
    };
    // Every method and path goes through one router, so unknown paths and
    // methods get the same JSON replies as known ones.
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Patch(".*", handle);
    server.Delete(".*", handle);
    server.Options(".*", handle);

    // Runs before the body is read: a request refused here is answered at
    // once and its connection closed, so a huge or endless body is never
    // read just to be thrown away.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Handled tells the library that the reply is complete, so routing is skipped.
        auto refuse = [&res](int status, const std::string& message) {
            sendError(res, status, message);
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        };
        if (req.path.size() > kMaxPath) {
            return refuse(414, "request path longer than " + std::to_string(kMaxPath) + " bytes");
        }
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            // Only plain digits pass, so "-1" and "+5" are refused. With at most 18 of them the
            // value fits in 64 bits, and stoull below cannot throw.
            if (length.empty() || length.size() > 18 ||
                length.find_first_not_of("0123456789") != std::string::npos) {
                return refuse(400, "invalid Content-Length");
            }
            if (std::stoull(length) > kMaxBody) return refuse(413, defaultMessage(413));
        }
        // A request without Content-Length also gets here; the payload limit set further down
        // applies to its body as it is read.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Replies the HTTP library makes itself (unreadable request, body too
    // large, ...) get the envelope too.
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // Error replies made by dispatch pass through here as well; they already have a body and
        // must keep their own message.
        if (!res.body.empty()) return;
        // The library refuses a body it cannot delimit; say so plainly.
        if (res.status == 400 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            sendError(res, 400, "request body without a length: send a Content-Length header");
            return;
        }
        sendError(res, res.status, defaultMessage(res.status));
    });
    // `handle` catches only std::exception; anything else a handler throws ends up here and gets
    // the same reply.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.headers.clear();
            sendError(res, 500, "internal server error");
        });
    server.set_payload_max_length(kMaxBody);
    if (logRequests) server.set_logger(logRequest);
}

}  // namespace sandbox
