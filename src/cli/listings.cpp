// Text form of the three simple listings: whoami, projects, whats-deployed.
#include "cli/cli.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

Status printWhoami(const Value& envelope) {
    auto data = dataObject(envelope, "/api/v1/whoami");
    if (!data) return std::unexpected(data.error());
    const Value& a = **data;
    writeOut("account " + visible(idText(a["account_id"])) + " · " + visible(fieldText(a["kind"])) +
             " key · role " + visible(fieldText(a["role"])) + " · envs " +
             visible(fieldText(a["deploy_env_scope"])) + "\n");
    return {};
}

Status printProjects(const Value& envelope) {
    const auto& list = itemList(envelope["data"]);
    if (auto ok = requireObjects(list, "/api/v1/projects", "the project list"); !ok) return ok;
    for (const Value& p : list) {
        writeOut(padRight(visible(fieldText(p["slug"])), 24) + " #" + padRight(visible(idText(p["id"])), 5) +
                 " " + visible(fieldText(p["name"])) + "\n");
    }
    return {};
}

Status printWhatsDeployed(const Value& envelope) {
    const auto& list = itemList(envelope["data"]);
    if (auto ok = requireObjects(list, "/api/v1/whats-deployed", "the list"); !ok) return ok;
    for (const Value& e : list) {
        std::string behind = visible(idText(e["behind"]));
        std::string suffix = behind.empty() || behind == "0" ? "" : "  (" + behind + " behind)";
        writeOut("project #" + padRight(visible(idText(e["project_id"])), 5) + " env #" +
                 padRight(visible(idText(e["environment_id"])), 5) + " " + visible(fieldText(e["version"])) +
                 suffix + "\n");
    }
    return {};
}

}  // namespace qm
