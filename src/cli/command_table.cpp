#include "cli/cli.hpp"

#include <algorithm>

#include "base/output.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "commands/commands.hpp"

namespace qm {
namespace {

Status showUsage(const Context& c, const Args&) {
    c.out(usageText());
    return {};
}
Status showVersion(const Context& c, const Args&) {
    c.out(versionLine());
    return {};
}

// In the order the usage text lists them. Each row: word, synopsis,
// summary, listed in the usage text, sends requests, handler.
constexpr Command kCommands[] = {
    {"login", "", "store server + api key in ~/.config/quillmast", true, false, cmdLogin},
    {"whoami", "", "the key's account, role, and scope", true, true, cmdWhoami},
    {"projects", "", "list projects", true, true, cmdProjects},
    {"project", "<slug|id>", "project detail (environments, releases)", true, true, cmdProject},
    {"release", "<project> [--channel C]", "cut a release (records the local git sha)", true, true, cmdRelease},
    {"deploy", "<project> <env> [--release V] [--wait]", "", true, true, cmdDeploy},
    {"rollback", "<project> <env> [--wait]", "redeploy the previous release", true, true, cmdRollback},
    {"status", "<deployment-id> [--wait]", "deployment state (waits to terminal)", true, true, cmdStatus},
    {"logs", "<deployment-id> [--follow]", "deployment log (follows to terminal)", true, true, cmdLogs},
    {"runbooks", "<project>", "list a project's runbooks", true, true, cmdRunbooks},
    {"runbook", "<project> <slug> <env> [-p K=V]... [--wait]", "", true, true, cmdRunbook},
    {"whats-deployed", "", "the current release in every environment", true, true, cmdWhatsDeployed},
    {"version", "", "", true, false, showVersion},
    {"help", "", "", false, false, showUsage},
    {"-h", "", "", false, false, showUsage},
    {"--help", "", "", false, false, showUsage},
};

// The column where summaries start, after two spaces of indent.
constexpr size_t kSynopsisWidth = 39;

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

const Command* findCommand(std::string_view word) {
    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [word](const Command& c) { return c.word == word; });
    return it == std::end(kCommands) ? nullptr : it;
}

std::string usageText() {
    std::string text =
        "quillmast — deploy from anywhere (https://quillmast.dev/docs)\n"
        "\n"
        "usage: quillmast [--server URL] [--api-key KEY] [--json] <command>\n"
        "\n";
    for (const Command& c : kCommands) {
        if (!c.listed) continue;
        std::string line(c.word);
        if (!c.synopsis.empty()) line += concat({" ", c.synopsis});
        text += "  ";
        text += c.summary.empty() ? line : concat({padRight(line, kSynopsisWidth), c.summary});
        text += "\n";
    }
    text += "\nenv: QUILLMAST_SERVER, QUILLMAST_API_KEY. Exit codes: 0 ok, 1 deploy failed, 2 error.\n";
    return text;
}

std::string_view versionLine() { return "quillmast " QM_VERSION "\n"; }

}  // namespace qm
