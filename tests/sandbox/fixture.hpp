#pragma once
// A service over a fresh in-memory store with the demo data, on a clock
// the test moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/domain/service.hpp"

namespace sandbox::testing {

struct FakeClock final : Clock {
    int64_t now = 1'800'000'000'000;  // 2027-01-15
    int64_t nowMs() override { return now; }
};

// Demo data ids.
inline constexpr int64_t kApi = 1, kWeb = 2, kWorker = 3;
inline constexpr int64_t kApiStaging = 1, kApiProduction = 2, kWebPreview = 3, kWorkerStaging = 6;
inline constexpr int64_t kApi120 = 4, kApi111 = 3, kWeb300 = 5;
inline constexpr int64_t kRestartRunbook = 3, kFlushCacheRunbook = 2;

inline Ref ref(int64_t id) { return Ref{id, std::to_string(id)}; }

class ServiceTest : public ::testing::Test {
protected:
    static constexpr int64_t kStepMs = 100;

    void SetUp() override {
        auto seeded = service.prepare();
        ASSERT_TRUE(seeded.has_value());
        ASSERT_TRUE(*seeded);
    }

    // Advances the clock by `ms` and runs one scheduler tick.
    void tick(int64_t ms = kStepMs) {
        clock.now += ms;
        ASSERT_TRUE(service.advance().has_value());
    }

    std::string state(int64_t id) {
        auto d = service.deployment(ref(id));
        return d ? d->state : "(" + d.error().message + ")";
    }

    Store store{""};
    FakeClock clock;
    std::vector<std::string> notes;
    Service service{store, clock, kStepMs, [this](const std::string& n) { notes.push_back(n); }};
    Caller admin{1, 1, "acme", "personal", "personal", "admin", "all"};
    Caller ci{2, 1, "acme", "ci", "ci", "deployer", "non-production"};
};

}  // namespace sandbox::testing
