#include "base/output.hpp"

#include <unistd.h>

#include "base/file.hpp"

namespace qm {

Output& standardOutput() {
    // A closed pipe or a full disk never changes the outcome: errors are dropped.
    struct Standard final : Output {
        void out(std::string_view text) override { (void)writeAll(STDOUT_FILENO, text); }
        void err(std::string_view text) override { (void)writeAll(STDERR_FILENO, text); }
    };
    static Standard standard;
    return standard;
}

}  // namespace qm
