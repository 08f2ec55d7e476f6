/*
 * Finds header fields of a request and builds error replies, with the phrase that goes with a
 * status code.
 */
#include "sandbox/http/message.hpp"

#include "json/json.hpp"

namespace sandbox::http {

// The comparison is exact, so `name` must be lower case, as parseHead stores names. With repeated
// fields the first wins. The pointer refers into `headers` and lasts only as long as that vector
// is unchanged.
const std::string* Request::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

std::string_view reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Content";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        // Unlisted codes get a phrase by range: 418 gives "Client Error", 502 "Server Error".
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

Response errorResponse(int status, std::string_view message) {
    qm::JsonTree::Object envelope;
    envelope["error"] = message;
    // contentType keeps its JSON default and `close` stays false, so a caller that must end the
    // connection sets it.
    Response res;
    res.status = status;
    res.body = qm::writeCompact(qm::JsonTree(std::move(envelope)).view()) + "\n";
    // HTTP requires a 401 to name an authentication scheme.
    if (status == 401) res.headers.push_back({"WWW-Authenticate", "Bearer realm=\"quillmast-sandbox\""});
    return res;
}

}  // namespace sandbox::http
