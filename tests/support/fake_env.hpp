#pragma once
// The one fake environment of the tests: a map of variables handed to code
// that takes a Getenv, so no test changes the real environment.
#include <map>
#include <string>

#include "base/env.hpp"

namespace qmtest {

struct FakeEnv {
    std::map<std::string, std::string> vars;

    // A snapshot of the variables as they are now.
    qm::Getenv getenv() const { return of(vars); }
    // A function that owns a copy of the variables.
    static qm::Getenv of(std::map<std::string, std::string> vars) {
        return [vars = std::move(vars)](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        };
    }
};

}  // namespace qmtest
