/*
 * Turns a reply of the wrong shape into an error value and hands good data on without copying it.
 * Both checks take their wording from the small error builders, which a caller scanning a list by
 * itself can use too.
 */
#include "api/reply.hpp"

#include <string>

#include "base/text.hpp"
#include "http/rules.hpp"

namespace qm {

Error malformed(std::string_view path, std::string_view what) {
    return Error::plain(concat({"malformed response from ", path, ": ", what}));
}

Error notAnObject(std::string_view path, std::string_view member) {
    return malformed(path, concat({"\"", member, "\" holds an element that is not an object"}));
}

Error unreadChange(Error e) {
    e.message += http::kMayHaveActedUnread;
    return e;
}

// The pointer leads into `envelope` and must not outlive it.
Result<const Value*> dataObject(const Value& envelope, std::string_view path) {
    const Value& data = envelope["data"];
    if (!data.isObject()) return std::unexpected(malformed(path, "\"data\" is not an object"));
    return &data;
}

// Stops at the first bad element; an empty list passes.
Status requireObjects(std::span<const Value> list, std::string_view path, std::string_view member) {
    for (const Value& v : list) {
        if (!v.isObject()) return std::unexpected(notAnObject(path, member));
    }
    return {};
}

}  // namespace qm
