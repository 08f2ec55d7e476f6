#pragma once
// One request on the wire with libcurl: the options that make it safe
// (schemes, TLS, verification, limits), its headers, proxy and body, the
// handshake limit, and libcurl's outcome turned into a reply or a HopError.
#include <expected>

#include "http/curl_library.hpp"
#include "http/rules.hpp"
#include "http/transport.hpp"

namespace qm::http {

// Sends `request` on `handle` (reset first, keeping its live connections)
// without following redirects.
std::expected<HopReply, HopError> curlHop(const CurlApi& api, CURL* handle, const CurlSettings& settings,
                                          const HopRequest& request);

}  // namespace qm::http
