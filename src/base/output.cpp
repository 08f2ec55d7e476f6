#include "base/output.hpp"

#include <unistd.h>

#include "base/file.hpp"

namespace qm {

// A closed pipe or a full disk never changes the outcome: errors are dropped.
void writeOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

Output& standardOutput() {
    struct Standard final : Output {
        void out(std::string_view text) override { writeOut(text); }
        void err(std::string_view text) override { writeErr(text); }
    };
    static Standard standard;
    return standard;
}

}  // namespace qm
