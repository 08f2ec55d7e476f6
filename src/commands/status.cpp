// `status`: one deployment's state, and with --wait its states until it ends.
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"

namespace qm {

Status cmdStatus(const Context& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.empty()) return fail("usage: quillmast status <deployment-id> [--wait]");
    return finish(c, f.positional[0], f.has("wait"));
}

}  // namespace qm
