// `status`: one deployment's state, and with --wait its states until it ends.
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/handoff.hpp"
#include "commands/lifecycle.hpp"

namespace qm {

Status cmdStatus(const Context& c, const Args& args) {
    QM_TRY(
        const Flags f,
        flags(c, args,
              {.positional = 1, .options = {"timeout", "retry-polls", "outputs"}, .switches = {"wait", "ci", "logs"}}));
    if (f.positional.empty()) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage(), c.env));
    Finished done;
    Status outcome = finish(c, f.positional[0], w, &done);
    // Only a deployment that was read has results to hand on.
    const Results r = done.state.empty() && !outcome ? Results()
                                                     : deploymentResults(f.positional[0], "", "", "", done, true);
    return handOn(c, handoff(c, f, w.ci), r, std::move(outcome));
}

}  // namespace qm
