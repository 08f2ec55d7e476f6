#pragma once
// Shared set-up for the command tests: a scripted server, a temporary home, and a
// compact way to state the exact requests a run must have made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {

// One expected request: method, target (query included) and body bytes.
struct Req {
    std::string method, target, body;
    bool operator==(const Req&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Req& r) {
    return os << r.method << " " << r.target << (r.body.empty() ? "" : " " + r.body);
}

class Commands : public ::testing::Test {
protected:
    FakeServer server;
    TempHome sb;

    // Runs quillmast against `server` with the key from the environment.
    RunResult q(const std::vector<std::string>& args, EnvChanges env = {}, const std::string& cwd = "") {
        env.emplace("QUILLMAST_SERVER", server.url());
        env.emplace("QUILLMAST_API_KEY", "key-1");
        return sb.run(args, env, cwd);
    }

    std::vector<Req> received() const {
        std::vector<Req> out;
        for (const auto& r : server.requests()) out.push_back({r.method, r.target, r.body});
        return out;
    }

    // The project list and detail replies of a typical project "shop" (id 12).
    void scriptShop(
        const std::string& releases = R"([{"id":31,"version":"v3","channel":"default"},{"id":"30","version":"v2"}])") {
        server.on(
            "GET", "/api/v1/projects",
            json(200, R"({"data":[{"id":3,"slug":"blog","name":"Blog"},{"id":12,"slug":"shop","name":"Shop"}]})"));
        server.on("GET", "/api/v1/projects/12",
                  json(200, R"({"data":{"id":12,"slug":"shop","name":"Shop","repo_url":"git@example.test:shop",)"
                            R"("environments":[{"id":4,"slug":"prod","name":"Production","is_production":true},)"
                            R"({"id":"5","slug":"staging","name":"Staging"}],"releases":)" +
                                releases + "}}"));
    }

    // A reply of deployment 88 in state `s`.
    static Reply state(const std::string& s) {
        return json(200, R"({"data":{"id":88,"state":")" + s + R"(","release":"v3"}})");
    }
};

inline const Req kList{"GET", "/api/v1/projects", ""};
inline const Req kShop{"GET", "/api/v1/projects/12", ""};

}  // namespace qmtest
