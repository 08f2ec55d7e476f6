#include "commands/context.hpp"

#include <unistd.h>

#include "base/output.hpp"

namespace qm {

void Context::pause(unsigned seconds) const {
    if (sleep) {
        sleep(seconds);
        return;
    }
    // sleep(3) returns early only for a signal; sleep out the rest.
    for (unsigned left = seconds; left > 0;) left = ::sleep(left);
}

Status emitJSON(const Value& v) {
    // Written through one buffer in large pieces, not built whole first.
    constexpr size_t kOutputChunk = 128 << 10;
    std::string out;
    out.reserve(kOutputChunk + 4096);
    writeIndented(v, out, writeOut, kOutputChunk);
    out += '\n';
    writeOut(out);
    return {};
}

}  // namespace qm
