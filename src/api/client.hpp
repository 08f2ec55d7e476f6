#pragma once
// The settings of one run and its one channel to the server.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "api/transport.hpp"

namespace qm {

// Prints a reply in text form; fails only when the reply has the wrong shape.
using Printer = Status (*)(const Value& envelope);
using SleepFn = std::function<void(unsigned seconds)>;

struct Client {
    std::string server;  // base URL, never ending in "/"
    std::string apiKey;  // may be empty
    bool jsonOutput = false;

    // Seams for tests; null means the real HTTP transport and real sleep.
    Transport* transport = nullptr;
    SleepFn sleep;

    // One authenticated JSON exchange. Returns the response envelope (always
    // an object) or a finished error.
    Result<Value> doRequest(std::string_view method, std::string_view path,
                            const std::optional<Value>& body = std::nullopt) const;

    // GET of `path`, shown as JSON ("data" member) or through `printer`.
    Status simpleGet(std::string_view path, Printer printer) const;

    void pause(unsigned seconds) const;
};

// Writes `v` indented to standard output with a final line feed.
Status emitJSON(const Value& v);

// The error for a reply that does not have the shape a command needs.
Error malformed(std::string_view path, std::string_view what);

// The reply's "data" member when it is an object; otherwise a malformed error.
Result<const Value*> dataObject(const Value& envelope, std::string_view path);
// Checks that every element of `list` is an object.
Status requireObjects(std::span<const Value> list, std::string_view path, std::string_view what);

}  // namespace qm
