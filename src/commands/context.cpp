#include "commands/context.hpp"

#include "base/interrupt.hpp"
#include "base/output.hpp"

namespace qm {

std::string Context::usage() const {
    std::string line = "usage: quillmast ";
    line += command;
    if (!synopsis.empty()) {
        line += ' ';
        line += synopsis;
    }
    return line;
}

bool Context::pause(unsigned seconds) const {
    // A wait may print nothing for minutes: do not poll on for a reader
    // that is gone (logs --follow | head -1).
    output->checkReader();
    if (sleep) {
        sleep(seconds);
        return !interruptSignal();
    }
    return waitUnlessInterrupted(std::chrono::seconds(seconds));
}

Status Context::emitJSON(const Value& v) const {
    if (jq) return jq->run(v, [this](std::string_view line) { out(line); });
    // Written through one buffer in large pieces, not built whole first.
    constexpr size_t kOutputChunk = 128 << 10;
    std::string text;
    text.reserve(kOutputChunk + 4096);
    writeIndented(
        v, text, [this](std::string_view piece) { out(piece); }, kOutputChunk);
    text += '\n';
    out(text);
    return {};
}

}  // namespace qm
