#pragma once
// The process environment behind a seam: code that reads a variable takes a
// Getenv, and tests pass their own instead of changing the real one.
#include <cstdlib>
#include <functional>
#include <string>

namespace qm {

// A variable's value; "" when it is unset.
using Getenv = std::function<std::string(const char* name)>;

inline std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace qm
