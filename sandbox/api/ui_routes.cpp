// The web pages' own endpoints, beside the API under /ui/api/: the key list
// of Settings → API keys. Same key check, limits and error shape as the API.
#include "sandbox/api/replies.hpp"
#include "sandbox/api/requests.hpp"
#include "sandbox/api/routes.hpp"

namespace sandbox {

namespace {

// An optional text member of a key to mint.
Parsed<std::string> keyText(const qm::Value& body, std::string_view name) {
    const qm::Value& v = body[name];
    if (v.isNull()) return std::string();
    if (!v.isString()) return std::unexpected("member \"" + std::string(name) + "\" must be a JSON text");
    return std::string(v.asString());
}

Parsed<NewKey> newKey(const qm::Value& body) {
    NewKey k;
    struct Field {
        const char* name;
        std::string* into;
        bool required;
    };
    for (const Field& f : {Field{"name", &k.name, true}, Field{"kind", &k.kind, true}, Field{"role", &k.role, false},
                           Field{"deploy_env_scope", &k.scope, false}}) {
        if (f.required && body[f.name].isNull())
            return std::unexpected("missing member \"" + std::string(f.name) + "\"");
        auto text = keyText(body, f.name);
        if (!text) return std::unexpected(text.error());
        *f.into = std::move(*text);
    }
    return k;
}

}  // namespace

void Routes::addPageRoutes() {
    routes_.push_back({"GET", "/ui/api/keys", [this](const Call&) { return reply(200, service_.keys()); }});
    routes_.push_back({"POST", "/ui/api/keys", [this](const Call& c) {
                           auto req = newKey(c.body);
                           if (!req) return badRequest(req.error());
                           return reply(201, service_.mintKey(*req, c.who));
                       }});
    routes_.push_back({"DELETE", "/ui/api/keys/{}",
                       [this](const Call& c) { return reply(200, service_.revokeKey(textRef(c.args[0]), c.who)); }});
}

}  // namespace sandbox
