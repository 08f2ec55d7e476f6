#include <span>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/visible_writer.hpp"
#include "cli/cli.hpp"
#include "json/jq.hpp"
#include "settings/settings.hpp"

namespace qm {

namespace {

int runCommand(std::span<const std::string> args, const RunSeams& seams, const std::shared_ptr<Coda>& coda) {
    Output& output = *seams.output;
    GlobalSettings g = globalFlags(args, seams.env);
    if (g.rest.empty()) {
        output.out(usageText());
        return 2;
    }
    const std::string& word = g.rest.front();
    const Command* command = findCommand(word);
    if (!command) {
        output.err("unknown command " + quote(word) + "\n\n");
        output.out(usageText());
        return 2;
    }
    Context context;
    if (g.jqProgram) {
        // logs prints its lines as text even with --json: there is no
        // document to run the program over.
        if (command->word == "logs") {
            output.err("error: --jq does not apply to logs, which prints text\n");
            return 2;
        }
        // A program that does not compile is refused before any request.
        auto program = JqProgram::compile(*g.jqProgram);
        if (!program) {
            output.err("error: " + visible(program.error().message) + "\n");
            return 2;
        }
        context.jq = std::move(*program);
    }
    context.api = Client{g.server, g.apiKey, seams.transport, g.keyProblem};
    context.json = g.jsonOutput;
    context.command = command->word;
    context.synopsis = command->synopsis;
    context.env = seams.env;
    context.output = &output;
    context.coda = coda;
    const Args commandArgs(g.rest.begin() + 1, g.rest.end());

    Status outcome = command->handler(context, commandArgs);
    if (outcome) return 0;
    if (outcome.error().isInterrupt()) {
        output.err(visible(outcome.error().message) + "\n");
        return 128 + interruptSignal();
    }
    // Error texts carry server text (details, states, ids): no raw controls.
    if (outcome.error().kind == Error::Kind::deployFailed) {
        output.err("✗ " + visible(outcome.error().message) + "\n");
        return 1;
    }
    const Error& e = outcome.error();
    // A wait that ran out of time is told apart from a failure to wait.
    const int status = e.kind == Error::Kind::timedOut ? 3 : 2;
    if (!e.tail) {
        output.err("error: " + visible(e.message) + "\n");
        return status;
    }
    // A long server detail is written as it is read, never copied whole.
    output.err("error: " + visible(e.message));
    VisibleWriter detail(OutputStream::err(output));
    e.tail->write([&detail](std::string_view piece) { detail.feed(piece); });
    detail.finish();
    output.err("\n");
    return status;
}

}  // namespace

int run(std::span<const std::string> args, const RunSeams& seams) {
    auto coda = std::make_shared<Coda>();
    int status = runCommand(args, seams, coda);
    // The interrupt's line says what goes on; a lost line cannot change that.
    if (interruptSignal() && status == 128 + interruptSignal()) return status;
    if (!coda->afterOutcome.empty()) seams.output->err(coda->afterOutcome);
    for (const std::string& failure : coda->writeFailures) {
        seams.output->err("error: " + visible(failure) + "\n");
        status = 2;
    }
    // Output that was lost is a failure, reported once the command's own
    // work is done: a queued deployment stays queued.
    if (auto failure = seams.output->writeFailure()) {
        seams.output->err("error: " + osError("write", "standard output", failure->error).error().message + "\n");
        return 2;
    }
    return status;
}

}  // namespace qm
