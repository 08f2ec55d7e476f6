#pragma once
// How the domain says no. A fault names what went wrong in the domain's own
// terms; the routes choose the HTTP status for it.
#include <expected>
#include <string>
#include <utility>

// QM_TRY passes a fault on unchanged: QM_TRY(checkScope(who, env));
// QM_TRY(const Environment env, environmentFor(ref)); declares `env`.
#include "base/error.hpp"

namespace sandbox {

enum class Fault {
    notFound,       // no such record
    forbidden,      // the key may not do this here
    conflict,       // the records' state does not allow it now
    unacceptable,   // well-formed, but against the rules
    storageFull,    // the data file cannot grow
    storageFailed,  // any other storage failure
};

struct DomainError {
    Fault fault;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, DomainError>;

inline std::unexpected<DomainError> refuse(Fault fault, std::string message) {
    return std::unexpected(DomainError{fault, std::move(message)});
}

}  // namespace sandbox
