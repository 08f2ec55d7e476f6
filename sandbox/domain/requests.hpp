#pragma once
// What a client asks for, once the routes have checked the request's form.
// Ids arrive as references: what the client named and, when it has the
// form of an id, the id itself.
#include <cstdint>
#include <optional>
#include <string>

#include "sandbox/storage/records.hpp"

namespace sandbox {

struct Ref {
    std::optional<int64_t> id;  // empty when what was sent cannot be an id
    std::string shown;          // how a "no such ..." message names it
};

struct NewRelease {
    std::string channel;
    std::optional<std::string> commitSha;
    std::optional<std::string> commitMessage;
};

struct NewDeployment {
    Ref environment;
    Ref release;
};

struct RollbackRequest {
    Ref environment;
    Ref project;
};

struct RunbookRunRequest {
    Ref environment;
    Params params;
};

// A key to mint; role and scope empty take the kind's defaults.
struct NewKey {
    std::string name;
    std::string kind;
    std::string role;
    std::string scope;
};

// A minted key: its record, and the key itself, which is shown this once.
struct MintedKey {
    KeyRecord record;
    std::string key;
};

}  // namespace sandbox
