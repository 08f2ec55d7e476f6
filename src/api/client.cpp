#include "api/client.hpp"

#include "base/text.hpp"

namespace qm {

Result<Value> Client::doRequest(std::string_view method, std::string_view path,
                                const std::optional<Value>& body) const {
    if (apiKey.empty()) {
        return fail("no API key — set QUILLMAST_API_KEY, pass --api-key, or run: quillmast login");
    }
    HttpRequest req;
    req.method = std::string(method);
    req.url = server + std::string(path);
    req.headers = {{"Authorization", "Bearer " + apiKey}, {"Content-Type", "application/json"}};
    if (body) req.body = writeCompact(*body);

    Transport& t = transport ? *transport : httpTransport();
    QM_TRY(HttpReply reply, t.exchange(req));

    // A successful reply's bytes become the decoded document's own memory;
    // a failure keeps its body for the message.
    std::optional<Value> decoded =
        reply.status < 400 ? parseJSON(std::move(reply.body)) : parseJSON(std::string_view(reply.body));
    if (decoded && !decoded->isObject()) decoded.reset();

    if (reply.status < 400) {
        if (!decoded) return fail("unparseable response from " + std::string(path));
        return std::move(*decoded);
    }

    static const Value kNull;
    std::string detail;
    const Value& err = decoded ? (*decoded)["error"] : kNull;
    if (err.isString()) {
        detail = err.asString();
    } else if (!err.isNull()) {
        detail = writeCompact(err);
    } else {
        detail = std::string(trimSpace(reply.body));
    }
    return fail(std::string(method) + " " + std::string(path) + " → " + std::to_string(reply.status) + ": " +
                detail);
}

}  // namespace qm
