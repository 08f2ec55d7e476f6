#pragma once
// --dry-run: a command resolves everything as the real run does, then prints
// the request it would send instead of sending it. The request shown is the
// very one the real run sends, built by the same code; and the run's client
// is read-only, so a request that changes something cannot leave the
// process even by mistake.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "commands/context.hpp"
#include "commands/flags.hpp"

namespace qm {

// The context the command runs in: `c` itself, or with --dry-run (the
// "dry-run" switch of `f`) a copy whose exchange sends GET only.
Context runContext(const Context& c, const Flags& f);
inline bool dryRun(const Context& c) { return c.api.readOnly; }

// What a dry run prints. Texts are already made visible.
struct Plan {
    std::string headline;              // "deploy api 1.3.0 → production (environment #2)"
    std::vector<std::string> details;  // lines under it, indented by two spaces
    // The records the command resolved, for the JSON document.
    JsonTree::Object records;
    // The request the real run would send; none when it would send nothing.
    const endpoints::Request* request = nullptr;
};

// "dry run: nothing was sent", the headline, the details and the request
// line as text; or, with --json, one document {"dry_run": true,
// "command": ..., "request": {...} or null, ...the records}.
Status printPlan(const Context& c, const Plan& plan);

// A record as the server sent it, for the JSON document; `leaveOut` names
// members left out (a project detail's long lists).
JsonTree recordOf(const Value& record, std::initializer_list<std::string_view> leaveOut = {});

// A look at the server that only informs the plan: its reply, or, when the
// request fails, none and a "note: ..." line on standard error.
std::optional<DocumentPart> askAside(const Context& c, const Result<DocumentPart>& reply);

// The plan's line about what runs in `env` now (from whats-deployed), and
// the entry in the records as "current" (null when nothing runs there).
// When whats-deployed fails there is a note instead.
void describeCurrent(const Context& c, Plan& plan, const EnvironmentView& env,
                     const Result<std::optional<DocumentPart>>& current);

// A note on standard error when the key's environment scope would not allow
// `env` (whoami's "deploy_env_scope"); the server decides, so the plan
// stands.
void noteScope(const Context& c, const EnvironmentView& env);

}  // namespace qm
