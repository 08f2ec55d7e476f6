/*
 * Builds and prints what a dry run reports: the request that would go out and what the target
 * environment runs now. A Plan gathers a headline, detail lines, JSON records and an optional
 * request; describeCurrent adds to it, so it has to run before printPlan renders it as text or as
 * one JSON document. Side questions that fail cost only a note on standard error.
 */
#include "commands/plan.hpp"

#include <algorithm>

#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "lookup/lookup.hpp"

namespace qm {

Context runContext(const Context& c, const Flags& f) {
    Context run = c;
    run.api.readOnly = f.has("dry-run");
    return run;
}

// leaveOut drops names at the top level only; nested ones are copied with their parent. A record
// that is not an object is copied whole.
JsonTree recordOf(const Value& record, std::initializer_list<std::string_view> leaveOut) {
    if (!record.isObject()) return JsonTree::copyOf(record);
    JsonTree::Object out;
    for (const auto& [name, value] : record.asObject()) {
        if (std::find(leaveOut.begin(), leaveOut.end(), name) != leaveOut.end()) continue;
        out.insert_or_assign(std::string(name), JsonTree::copyOf(value));
    }
    return JsonTree(std::move(out));
}

Status printPlan(const Context& c, const Plan& plan) {
    if (c.json) {
        JsonTree::Object doc = plan.records;
        // Set after the plan's own records, so a record named dry_run, command or request cannot
        // replace these keys.
        doc.insert_or_assign("dry_run", JsonTree(true));
        doc.insert_or_assign("command", JsonTree(c.command));
        // Stays empty when nothing would be sent, so the request key is present either way.
        JsonTree request;
        if (plan.request) {
            JsonTree::Object r{{"method", JsonTree(plan.request->method)}, {"path", JsonTree(plan.request->path)}};
            if (plan.request->body) r.emplace("body", *plan.request->body);
            request = JsonTree(std::move(r));
        }
        doc.insert_or_assign("request", std::move(request));
        return c.emitJSON(JsonTree(std::move(doc)).view());
    }
    std::string text = concat({"dry run: nothing was sent\n", plan.headline, "\n"});
    for (const std::string& line : plan.details) text += concat({"  ", line, "\n"});
    if (plan.request) {
        // The body's bytes as they would go out; only what a terminal must
        // not show raw is escaped.
        std::string line = concat({plan.request->method, " ", plan.request->path});
        if (plan.request->body) line += concat({" ", writeCompact(plan.request->body->view())});
        text += concat({"  would send: ", visible(line), "\n"});
    } else {
        text += "  would send nothing\n";
    }
    c.out(text);
    return {};
}

std::optional<DocumentPart> askAside(const Context& c, const Result<DocumentPart>& reply) {
    if (reply) return *reply;
    c.output->err(concat({"note: ", visible(reply.error().message), " (the plan does without it)\n"}));
    return std::nullopt;
}

void describeCurrent(const Context& c, Plan& plan, const EnvironmentView& env,
                     const Result<std::optional<DocumentPart>>& current) {
    // After an error the records get no "current" entry at all, while an environment that runs
    // nothing gets an empty one.
    if (!current) {
        c.output->err(concat({"note: ", visible(current.error().message), " (the plan does without what runs now)\n"}));
        return;
    }
    const std::string envSlug = visible(env.slug());
    if (!*current) {
        plan.details.push_back(concat({envSlug, " runs nothing yet"}));
        plan.records.insert_or_assign("current", JsonTree());
        return;
    }
    const CurrentReleaseView now((*current)->value());
    std::string line = concat({envSlug, " now runs ", visible(now.version())});
    const std::string behind = visible(now.behind());
    // A count of 1 gives ", 1 release behind", 3 gives ", 3 releases behind".
    if (!behind.empty() && behind != "0")
        line += concat({", ", behind, behind == "1" ? " release" : " releases", " behind"});
    plan.details.push_back(std::move(line));
    plan.records.insert_or_assign("current", recordOf(now.value()));
}

// Asks whoami for the key's scope and at most writes a note: it returns nothing, so the caller
// goes on whatever the answer.
void noteScope(const Context& c, const EnvironmentView& env) {
    const auto whoami = endpoints::whoami();
    const std::optional<DocumentPart> reply = askAside(c, endpoints::send(c.api, whoami));
    if (!reply) return;
    const auto account = dataRecord<AccountView>(reply->value(), whoami.path);
    if (!account) {
        // Called for its note alone: the error is passed as a failed reply and the empty result is
        // dropped.
        askAside(c, std::unexpected(account.error()));
        return;
    }
    if (account->deployEnvScope() == "non-production" && env.isProduction()) {
        c.output->err(concat({"note: the key's environment scope is non-production and ", visible(env.slug()),
                              " is a production environment: the server decides, and may refuse\n"}));
    }
}

}  // namespace qm
