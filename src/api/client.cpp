#include "api/client.hpp"

#include <memory>

#include "api/reply.hpp"
#include "base/text.hpp"

namespace qm {
namespace {

// A detail up to this size goes into the message; a longer one stays in the
// reply it came in and is written out in pieces when the message is printed,
// so it is never copied whole.
constexpr size_t kInlineDetail = 64 << 10;
// A body up to this size writes its "error" member into the message: as
// compact JSON it is at most six times as long.
constexpr size_t kInlineCompactBody = 16 << 10;

// A long detail and the reply it lives in: the tail owns the decoded
// document, or the raw body when it did not decode, and the detail is a
// view into what it owns.
struct ReplyDetail : ErrorTail {
    std::optional<Document> doc;
    std::string body;
    const Value* json = nullptr;  // written as compact JSON, or else
    std::string_view text;        // this text

    void write(const std::function<void(std::string_view)>& sink) const override {
        if (json) {
            std::string rest;
            writeCompact(*json, rest, sink, kInlineDetail);
            sink(rest);
            return;
        }
        sink(text);
    }
};

// The error after a failure status, which says the status for a caller that
// may ask again.
// Only the delta-seconds form of Retry-After is read; a date is as if
// none was given.
long retryAfterOf(const std::string& value) {
    const auto n = parseDecimal(value, 9);
    return n ? static_cast<long>(*n) : -1;
}

std::unexpected<Error> failed(const HttpReply& reply, std::string message) {
    Error e = Error::plain(std::move(message));
    e.httpStatus = reply.status;
    e.retryAfterSeconds = retryAfterOf(reply.retryAfter);
    return std::unexpected(std::move(e));
}

}  // namespace

Result<DocumentPart> Client::doRequest(std::string_view method, std::string_view path, std::optional<Value> body,
                                       long timeLimitMs) const {
    if (readOnly && method != "GET") {
        return fail(concat({"dry run: ", method, " ", path, " was not sent"}));
    }
    if (apiKey.empty()) {
        if (keyProblem) return std::unexpected(*keyProblem);
        return fail("no API key — set QUILLMAST_API_KEY, pass --api-key, or run: quillmast login");
    }
    HttpRequest req;
    req.method = std::string(method);
    req.url = server + std::string(path);
    req.headers = {{"Authorization", "Bearer " + apiKey}, {"Content-Type", "application/json"}};
    if (body) req.body = writeCompact(*body);
    req.timeoutMs = timeLimitMs;

    Transport& t = transport ? *transport : httpTransport();
    auto exchanged = t.exchange(req);
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    HttpReply reply = std::move(*exchanged);

    // The reply's bytes become the decoded document's own memory. A
    // success needs only the texts its values point to; an error reply keeps
    // its bytes whole (and gets them back when they do not decode), since
    // the body itself may be the detail.
    auto decoded = readDocument(std::move(reply.body), reply.status < 400 ? DocumentText::dropped : DocumentText::kept);

    if (reply.status < 400) {
        if (!decoded || !decoded->root().isObject()) {
            std::string message = "unparseable response from " + std::string(path);
            // A reply refused for its size says which limit it broke.
            if (!decoded && decoded.error() != JsonFailure::syntax)
                message += ": " + std::string(describe(decoded.error()));
            if (method != "GET") return std::unexpected(unreadChange(Error::plain(std::move(message))));
            return fail(std::move(message));
        }
        return DocumentPart(std::move(*decoded));
    }

    std::string message = std::string(method) + " " + std::string(path) + " → " + std::to_string(reply.status) + ": ";
    // The reply moves into the message's tail first, so every view taken
    // below points into memory the tail owns.
    auto tail = std::make_shared<ReplyDetail>();
    if (decoded) tail->doc.emplace(std::move(*decoded));
    else tail->body = std::move(reply.body);
    std::string_view text = tail->doc ? tail->doc->text() : std::string_view(tail->body);
    static const Value kNull;
    const Value& err = tail->doc && tail->doc->root().isObject() ? tail->doc->root()["error"] : kNull;
    if (!err.isNull() && !err.isString()) {
        if (text.size() <= kInlineCompactBody) return failed(reply, message + writeCompact(err));
        tail->json = &err;
    } else {
        // The "error" text (in the document's text or its arena), or else
        // the whole body, trimmed.
        std::string_view detail = err.isString() ? err.asString() : trimSpace(text);
        if (detail.size() <= kInlineDetail) return failed(reply, message + std::string(detail));
        tail->text = detail;
    }
    Error e{Error::Kind::ordinary, std::move(message), std::move(tail)};
    e.httpStatus = reply.status;
    e.retryAfterSeconds = retryAfterOf(reply.retryAfter);
    return std::unexpected(std::move(e));
}

}  // namespace qm
