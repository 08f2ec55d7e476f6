/*
 * Builds the HTTP answer for a route from the outcome of a domain call: a value goes through its
 * view into the data envelope under the caller's success status, and a fault becomes an error
 * response with a mapped status and the fault's own message.
 */
#pragma once
// How every route answers: {"data": ...} with a status, a domain fault as
// its HTTP status with {"error": "..."}.
#include <string>
#include <utility>

#include "json/json.hpp"
#include "sandbox/api/views.hpp"
#include "sandbox/domain/fault.hpp"
#include "sandbox/http/message.hpp"

namespace sandbox {

inline http::Response data(int status, qm::JsonTree payload) {
    qm::JsonTree::Object envelope;
    envelope["data"] = std::move(payload);
    http::Response res;
    res.status = status;
    res.body = qm::writeCompact(qm::JsonTree(std::move(envelope)).view()) + "\n";
    return res;
}

inline int statusOf(Fault f) {
    switch (f) {
        case Fault::notFound: return 404;
        case Fault::forbidden: return 403;
        case Fault::conflict: return 409;
        case Fault::unacceptable: return 422;
        case Fault::storageFull: return 507;
        case Fault::storageFailed: return 500;
    }
    // A Fault value without a case above is answered as a server error.
    return 500;
}

// okStatus counts only on success, so a 201 passed here never reaches a failed outcome. T needs a
// view() overload that yields a JsonTree.
template <class T>
http::Response reply(int okStatus, const Outcome<T>& out) {
    if (!out) return http::errorResponse(statusOf(out.error().fault), out.error().message);
    return data(okStatus, view(*out));
}

inline http::Response badRequest(const std::string& message) { return http::errorResponse(400, message); }

}  // namespace sandbox
