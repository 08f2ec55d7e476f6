// `status`: one deployment's state, and with --wait its states until it ends.
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"

namespace qm {

Status cmdStatus(const Context& c, const Args& args) {
    QM_TRY(const Flags f,
           flags(c, args, {.positional = 1, .options = {"timeout", "retry-polls"}, .switches = {"wait", "ci", "logs"}}));
    if (f.positional.empty()) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage(), c.env));
    return finish(c, f.positional[0], w);
}

}  // namespace qm
