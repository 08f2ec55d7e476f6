#include "base/output.hpp"

#include <unistd.h>

#include "base/file.hpp"

namespace qm {

// A closed pipe or a full disk never changes the outcome: errors are dropped.
void writeOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

}  // namespace qm
