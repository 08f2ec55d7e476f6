#include <span>

#include "base/output.hpp"
#include "base/text.hpp"
#include "base/visible_writer.hpp"
#include "cli/cli.hpp"
#include "settings/settings.hpp"

namespace qm {

int run(std::span<const std::string> args) {
    GlobalSettings g = globalFlags(args);
    if (g.rest.empty()) {
        writeOut(usageText());
        return 2;
    }
    const std::string& word = g.rest.front();
    const Command* command = findCommand(word);
    if (!command) {
        writeErr("unknown command " + quote(word) + "\n\n");
        writeOut(usageText());
        return 2;
    }
    Context context;
    context.api = Client{g.server, g.apiKey, nullptr};
    context.json = g.jsonOutput;
    const Args commandArgs(g.rest.begin() + 1, g.rest.end());

    Status outcome = command->handler(context, commandArgs);
    if (outcome) return 0;
    // Error texts carry server text (details, states, ids): no raw controls.
    if (outcome.error().kind == Error::Kind::deployFailed) {
        writeErr("✗ " + visible(outcome.error().message) + "\n");
        return 1;
    }
    const Error& e = outcome.error();
    if (!e.tail) {
        writeErr("error: " + visible(e.message) + "\n");
        return 2;
    }
    // A long server detail is written as it is read, never copied whole.
    writeErr("error: " + visible(e.message));
    VisibleWriter detail(writeErr);
    e.tail->write([&detail](std::string_view piece) { detail.feed(piece); });
    detail.finish();
    writeErr("\n");
    return 2;
}

}  // namespace qm
