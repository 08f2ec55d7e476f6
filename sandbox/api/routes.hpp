#pragma once
// The API: which method and path reach which entry point of the domain,
// the key check, the typed request each body becomes, and the HTTP status
// each domain fault gets. Replies are {"data": ...} or {"error": "..."}.
// Page addresses get the web pages (web/) before any route is tried.
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "sandbox/domain/service.hpp"
#include "sandbox/http/message.hpp"

namespace sandbox {

class Routes {
public:
    explicit Routes(Service& service);
    http::Response handle(const http::Request& req);

    // What handlers get: the request, its key's caller, the path's
    // placeholder values (decoded) and, for a POST that takes one, its body.
    struct Call {
        const http::Request& req;
        const Caller& who;
        const std::vector<std::string>& args;
        const qm::Value& body;
    };

private:
    http::Response route(const http::Request& req);
    // The web pages' own endpoints under /ui/api/ (ui_routes.cpp).
    void addPageRoutes();

    struct Route {
        const char* method;
        const char* pattern;  // "{}" stands for one path segment
        std::function<http::Response(const Call&)> handler;
        bool takesBody = true;  // for POST: a JSON object is required
    };

    Service& service_;
    std::vector<Route> routes_;
};

}  // namespace sandbox
