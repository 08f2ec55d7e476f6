// `login`: stores the resolved server and key in the configuration file.
// It never talks to the server.
#include "base/output.hpp"
#include "commands/commands.hpp"
#include "settings/config_file.hpp"

namespace qm {

Status cmdLogin(Output& output, const std::string& server, const std::string& apiKey, const Getenv& env) {
    if (apiKey.empty()) return fail("pass --api-key (mint one under Settings → API keys)");
    QM_TRY(const std::string path, saveConfig({server, apiKey}, env));
    output.out("saved " + path + "\n");
    return {};
}

Status cmdLogin(const Context& c, const Args&) { return cmdLogin(*c.output, c.api.server, c.api.apiKey, c.env); }

}  // namespace qm
