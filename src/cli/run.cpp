#include <span>

#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/visible_writer.hpp"
#include "cli/cli.hpp"
#include "json/jq.hpp"
#include "json/json.hpp"
#include "settings/settings.hpp"

namespace qm {

namespace {

// A key shorter than this is hidden nowhere: it guards nothing, and every
// word that holds it would be cut up.
constexpr size_t kShortestHiddenKey = 6;

// The key as server text may show it: as it is, and as plain output and
// JSON output escape it.
std::vector<std::string> keyForms(const std::string& key) {
    if (key.size() < kShortestHiddenKey) return {};
    const std::string json = quotedJSON(key);
    return {key, visible(key), json.substr(1, json.size() - 2)};
}

int runCommand(const GlobalSettings& g, Output& output, const RunSeams& seams, const std::shared_ptr<Coda>& coda) {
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
        if (!outcome.error().earlier.empty()) output.err("error: " + visible(outcome.error().earlier) + "\n");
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
    const GlobalSettings g = globalFlags(args, seams.env);
    auto coda = std::make_shared<Coda>();
    int status;
    {
        // A server that echoes the key (a 401 "revoked key: Bearer ..."), or
        // a reference typed where the key belongs, must not put it in a job
        // log.
        RedactingOutput output(*seams.output, keyForms(g.apiKey));
        status = runCommand(g, output, seams, coda);
        // The interrupt's line says what goes on; a lost line cannot change that.
        if (interruptSignal() && status == 128 + interruptSignal()) return status;
        if (!coda->afterOutcome.empty()) output.err(coda->afterOutcome);
        for (const std::string& failure : coda->writeFailures) {
            output.err("error: " + visible(failure) + "\n");
            status = 2;
        }
    }
    // Output that was lost is a failure, reported once the command's own
    // work is done: a queued deployment stays queued.
    if (auto failure = seams.output->writeFailure()) {
        seams.output->err("error: " + osError("write", "standard output", failure->error).error().message + "\n");
        // A deployment seen to fail still says so: exit 2 could be read
        // as a failure to deploy at all, and the job re-run.
        return status == 1 ? 1 : 2;
    }
    return status;
}

}  // namespace qm
