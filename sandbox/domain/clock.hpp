#pragma once
// The time the domain runs on. Deployments move by it; tests drive a fake
// one instead of sleeping.
#include <chrono>
#include <cstdint>

namespace sandbox {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the epoch.
    virtual int64_t nowMs() = 0;
};

class SystemClock final : public Clock {
public:
    int64_t nowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace sandbox
