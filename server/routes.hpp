#pragma once
// The HTTP face of the store: routing, authentication, request bodies and
// the {"data": ...} / {"error": "..."} envelope.
#include <httplib.h>

#include "store.hpp"

namespace sandbox {

// Largest request body accepted; a larger one gets 413.
inline constexpr size_t kMaxBody = 1 << 20;

void installRoutes(httplib::Server& server, Store& store, bool logRequests);

}  // namespace sandbox
