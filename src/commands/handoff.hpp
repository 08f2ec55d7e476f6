#pragma once
// What a command hands to the CI system besides its output: GitHub
// Actions' step outputs, job summary and annotations (with --ci under
// GITHUB_ACTIONS=true), and a dotenv file (--outputs FILE) as GitLab's
// dotenv report reads it. Everything is written once the command's work is
// done; server text in it is escaped so that it cannot make an entry of its
// own.
#include <string>
#include <utility>
#include <vector>

#include "commands/context.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"

namespace qm {

struct Handoff {
    std::string title;          // of an annotation: "quillmast deploy"
    bool github = false;        // --ci and GITHUB_ACTIONS=true
    std::string githubOutput;   // $GITHUB_OUTPUT, "" when unset
    std::string githubSummary;  // $GITHUB_STEP_SUMMARY
    std::string outputs;        // --outputs FILE
};

// Where the command `c` runs hands its results, from its flags ("outputs")
// and the environment; `ci` is --ci or QUILLMAST_CI.
Handoff handoff(const Context& c, const Flags& f, bool ci);

// A command's results: output names ("deployment-id") with their values,
// and its row of the job summary, column by column.
struct Results {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, std::string>> summary;
};

// A deployment's results (deploy, rollback, runbook, status); "" for
// what the command does not know.
Results deploymentResults(const std::string& id, std::string_view project, std::string_view environment,
                          std::string_view version, const Finished& done, bool idAndStateOnly = false);
// Ends a started deployment as `finish` does and records its results in
// `r` whatever the outcome (deploy, rollback, runbook).
Status finishWithResults(const Context& c, const std::string& id, const Waiting& w, std::string_view project,
                         std::string_view environment, std::string_view version, Results& r);
// A cut release's.
Results releaseResults(std::string_view project, std::string_view id, std::string_view version,
                       std::string_view channel, std::string_view commit);

// Hands `r` on (nothing when it is empty) and, on GitHub, annotates a
// failed outcome. Returns `outcome`; a file that could not be written is
// left in the context's coda for main.
Status handOn(const Context& c, const Handoff& h, const Results& r, Status outcome);

// 32 random hex digits: a token a server cannot guess.
std::string randomToken();

// The escapes, for the tests: a GitHub workflow command's message and
// property, a Markdown table cell, a dotenv value.
std::string workflowData(std::string_view s);
std::string workflowProperty(std::string_view s);
std::string markdownCell(std::string_view s);
std::string dotenvValue(std::string_view s);

}  // namespace qm
