#include "api/client.hpp"

#include <unistd.h>

#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

namespace {
constexpr size_t kOutputChunk = 128 << 10;
}  // namespace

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
    auto reply = t.exchange(req);
    if (!reply) return std::unexpected(reply.error());

    // A successful reply's bytes become the decoded document's own memory;
    // a failure keeps its body for the message.
    std::optional<Value> decoded =
        reply->status < 400 ? parseJSON(std::move(reply->body)) : parseJSON(std::string_view(reply->body));
    if (decoded && !decoded->isObject()) decoded.reset();

    if (reply->status < 400) {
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
        detail = std::string(trimSpace(reply->body));
    }
    return fail(std::string(method) + " " + std::string(path) + " → " +
                std::to_string(reply->status) + ": " + detail);
}

Status Client::simpleGet(std::string_view path, Printer printer) const {
    auto envelope = doRequest("GET", path);
    if (!envelope) return std::unexpected(envelope.error());
    if (jsonOutput) return emitJSON((*envelope)["data"]);
    return printer(*envelope);
}

void Client::pause(unsigned seconds) const {
    if (sleep) {
        sleep(seconds);
        return;
    }
    // sleep(3) returns early only for a signal; sleep out the rest.
    for (unsigned left = seconds; left > 0;) left = ::sleep(left);
}

Status emitJSON(const Value& v) {
    // Written through one buffer in large pieces, not built whole first.
    std::string out;
    out.reserve(kOutputChunk + 4096);
    writeIndented(v, out, writeOut, kOutputChunk);
    out += '\n';
    writeOut(out);
    return {};
}

Error malformed(std::string_view path, std::string_view what) {
    return Error::plain("malformed response from " + std::string(path) + ": " + std::string(what));
}

Result<const Value*> dataObject(const Value& envelope, std::string_view path) {
    const Value& data = envelope["data"];
    if (!data.isObject()) return std::unexpected(malformed(path, "\"data\" is not an object"));
    return &data;
}

Status requireObjects(std::span<const Value> list, std::string_view path, std::string_view what) {
    for (const Value& v : list) {
        if (!v.isObject()) {
            return std::unexpected(malformed(path, std::string(what) + " holds an element that is not an object"));
        }
    }
    return {};
}

}  // namespace qm
