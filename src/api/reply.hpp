#pragma once
// Reading replies that must have a certain shape. A reply of the wrong shape
// is an ordinary error with one wording for each case, whichever command
// made the request:
//   malformed response from PATH: "data" is not an object
//   malformed response from PATH: "MEMBER" holds an element that is not an object
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace qm {

Error malformed(std::string_view path, std::string_view what);

// The error for a list member (`member`, such as "data" or "releases") with
// an element that is not an object.
Error notAnObject(std::string_view path, std::string_view member);

// `e`, the error of a reply to a request that changes something (any
// method but GET) that arrived and cannot be used, saying that the server
// may have acted on the request all the same.
Error unreadChange(Error e);

// The envelope's "data" member when it is an object.
Result<const Value*> dataObject(const Value& envelope, std::string_view path);

// Checks that every element of `list`, read from `member`, is an object.
Status requireObjects(std::span<const Value> list, std::string_view path, std::string_view member);

}  // namespace qm
