#pragma once
// Service::guarded, shared by the files that define the service's entry
// points.
#include <type_traits>

#include "sandbox/domain/service.hpp"

namespace sandbox {

template <class T, class F>
Outcome<T> Service::guarded(F&& f) {
    std::lock_guard lock(mu_);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const SqlError& e) {
        // Say it once: a full disk or a broken file fails every write, and
        // the ticker tries every few milliseconds.
        std::string what = e.full() ? "the disk of the data file is full; writes get 507 until "
                                      "there is room again"
                                    : std::string("storage failed: ") + e.what();
        if (failure_ != what) {
            failure_ = what;
            failureFull_ = e.full();
            if (note_) note_(what);
        }
        if (e.full()) {
            return refuse(Fault::storageFull,
                          "the sandbox cannot save this: the disk of its data file is full "
                          "(free some space, then try again)");
        }
        return refuse(Fault::storageFailed, "internal server error");
    }
}

}  // namespace sandbox
