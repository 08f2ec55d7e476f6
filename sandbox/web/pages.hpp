#pragma once
// The web pages for a person at a browser: one HTML page for every page
// address (the script draws the page the address names), its script, style
// sheet and icon, all compiled into the binary. The pages read the API with
// the key the person signed in with; nothing here needs a key.
#include <optional>
#include <string_view>

#include "sandbox/http/message.hpp"

namespace sandbox::web {

// Where the key list lives: the client's hint says "Settings → API keys".
inline constexpr std::string_view kKeysPage = "/settings/api-keys";

// The reply for a page address or a file of the pages (GET and HEAD; 405
// for another method); for a GET or HEAD of another address outside the
// API and the files, the page with status 404 (it says "Not found");
// nothing for every other request.
std::optional<http::Response> page(const http::Request& req);

// Whether the path is in the pages' own namespace (/ui/...).
bool isPageNamespace(std::string_view path);

// The headers every reply to the pages carries: no inline script or style,
// no <base>, no form sent by the browser itself, no framing, no type
// guessing, no referrer.
void addPageHeaders(http::Response& res);

}  // namespace sandbox::web
