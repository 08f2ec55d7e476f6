/*
 * Ties each command word to the function that runs it and builds the usage text from the same
 * rows. A run looks its first word up with findCommand, copies the row's word and synopsis into
 * the Context and calls the row's handler. Help and version are ordinary rows too, with their
 * handlers kept here because they only print text made in this code. A new row is therefore both
 * runnable and, unless it sets listed to false, shown in the usage text.
 */
#include "cli/cli.hpp"

#include <algorithm>

#include "base/output.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "commands/commands.hpp"

namespace qm {
namespace {

// Arguments are ignored and the result is success, so asking for help exits 0, while a run without
// a command prints the same text and exits 2.
Status showUsage(const Context& c, const Args&) {
    c.out(usageText());
    return {};
}
Status showVersion(const Context& c, const Args&) {
    c.out(versionLine());
    return {};
}

// In the order the usage text lists them. A row names what differs from
// a command listed in the usage text that sends requests.
constexpr Command kCommands[] = {
    {.word = "login",
     .summary = "store server + api key in ~/.config/quillmast",
     .asksServer = false,
     .handler = cmdLogin},
    {.word = "whoami", .summary = "the key's account, role, and scope", .handler = cmdWhoami},
    {.word = "projects", .summary = "list projects", .handler = cmdProjects},
    {.word = "project",
     .synopsis = "<slug|id>",
     .summary = "project detail (environments, releases)",
     .handler = cmdProject},
    {.word = "release",
     .synopsis = "<project> [--channel C]",
     .summary = "cut a release (records the local git sha)",
     .handler = cmdRelease},
    {.word = "deploy", .synopsis = "<project> <env> [--release V] [--wait]", .handler = cmdDeploy},
    {.word = "rollback",
     .synopsis = "<project> <env> [--wait]",
     .summary = "redeploy the previous release",
     .handler = cmdRollback},
    {.word = "status",
     .synopsis = "<deployment-id> [--wait]",
     .summary = "deployment state (waits to terminal)",
     .handler = cmdStatus},
    {.word = "logs",
     .synopsis = "<deployment-id> [--follow]",
     .summary = "deployment log (follows to terminal)",
     .handler = cmdLogs},
    {.word = "runbooks", .synopsis = "<project>", .summary = "list a project's runbooks", .handler = cmdRunbooks},
    {.word = "runbook", .synopsis = "<project> <slug> <env> [-p K=V]... [--wait]", .handler = cmdRunbook},
    {.word = "whats-deployed", .summary = "the current release in every environment", .handler = cmdWhatsDeployed},
    {.word = "version", .asksServer = false, .handler = showVersion},
    {.word = "help", .listed = false, .asksServer = false, .handler = showUsage},
    {.word = "-h", .listed = false, .asksServer = false, .handler = showUsage},
    {.word = "--help", .listed = false, .asksServer = false, .handler = showUsage},
};

// The column where summaries start, after two spaces of indent.
constexpr size_t kSynopsisWidth = 39;

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

// Matches the whole word, case included: "Deploy" or "dep" finds nothing. The pointer leads into
// the constant table, so it stays valid for the whole run and must not be freed.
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
        // Padding comes before the summary so that summaries line up: "status <deployment-id>
        // [--wait]" has 31 characters and gets 8 spaces. padRight never cuts, so a row with a
        // summary must stay below 39 characters or the two run together. The deploy row has 45,
        // which works because it has no summary.
        text += c.summary.empty() ? line : concat({padRight(line, kSynopsisWidth), c.summary});
        text += "\n";
    }
    text += "\nenv: QUILLMAST_SERVER, QUILLMAST_API_KEY. Exit codes: 0 ok, 1 deploy failed, 2 error.\n";
    return text;
}

// QM_VERSION has to be a string literal, since the compiler joins the three pieces; the view then
// needs no storage of its own.
std::string_view versionLine() { return "quillmast " QM_VERSION "\n"; }

}  // namespace qm
