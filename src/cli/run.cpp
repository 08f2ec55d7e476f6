#include <algorithm>
#include <span>

#include "cli/cli.hpp"
#include "commands/commands.hpp"
#include "settings/settings.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {
namespace {

using Handler = Status (*)(const Client&, const Args&);

struct Command {
    std::string_view word;
    Handler handler;
};

Status showUsage(const Client&, const Args&) {
    writeOut(kUsage);
    return {};
}
Status showVersion(const Client&, const Args&) {
    writeOut(kVersionLine);
    return {};
}
Status whoami(const Client& c, const Args&) { return c.simpleGet("/api/v1/whoami", printWhoami); }
Status projects(const Client& c, const Args&) { return c.simpleGet("/api/v1/projects", printProjects); }
Status whatsDeployed(const Client& c, const Args&) {
    return c.simpleGet("/api/v1/whats-deployed", printWhatsDeployed);
}
Status login(const Client& c, const Args&) { return cmdLogin(c.server, c.apiKey); }

constexpr Command kCommands[] = {
    {"-h", showUsage},         {"help", showUsage},          {"--help", showUsage},
    {"version", showVersion},  {"login", login},             {"whoami", whoami},
    {"projects", projects},    {"whats-deployed", whatsDeployed},
    {"project", cmdProject},   {"runbooks", cmdRunbooks},    {"release", cmdRelease},
    {"deploy", cmdDeploy},     {"rollback", cmdRollback},    {"status", cmdStatus},
    {"logs", cmdLogs},         {"runbook", cmdRunbook},
};

}  // namespace

int run(std::span<const std::string> args) {
    GlobalSettings g = globalFlags(args);
    if (g.rest.empty()) {
        writeOut(kUsage);
        return 2;
    }
    const Client client{g.server, g.apiKey, g.jsonOutput, nullptr, {}};
    const std::string& word = g.rest.front();
    const Args commandArgs(g.rest.begin() + 1, g.rest.end());

    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [&word](const Command& c) { return c.word == word; });
    if (it == std::end(kCommands)) {
        writeErr("unknown command " + quote(word) + "\n\n");
        writeOut(kUsage);
        return 2;
    }
    Status outcome = it->handler(client, commandArgs);
    if (outcome) return 0;
    if (outcome.error().kind == Error::Kind::deployFailed) {
        // Error texts carry server text (details, states, ids): no raw controls.
        writeErr("✗ " + visible(outcome.error().message) + "\n");
        return 1;
    }
    writeErr("error: " + visible(outcome.error().message) + "\n");
    return 2;
}

}  // namespace qm
