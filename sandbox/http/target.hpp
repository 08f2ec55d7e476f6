#pragma once
// The parts of a request target: path segments and query values, each
// percent-decoded on its own, so an encoded "/" or "&" stays inside its
// segment or value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox::http {

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is. A "+"
// stays a "+".
std::string percentDecode(std::string_view s);

// "/a/b%2Fc/" -> {"", "a", "b/c", ""}
std::vector<std::string> pathSegments(std::string_view path);

// The decoded value of the first NAME=VALUE pair named `name`; the value is
// everything after the pair's first "=" (so in "a=1=2" it is "1=2"). A pair
// without "=" has the empty value. Nothing when no pair has that name.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace sandbox::http
