/*
 * Holds the usage text and the version line as fixed literals, with nothing computed at run time.
 */
#include "cli/cli.hpp"

namespace qm {

// The columns are spaces typed into the literal: summaries start 39 characters after the two-space
// indent, so "login" is followed by 34 spaces. Changing a synopsis means adjusting the spaces
// after it by hand. Rows without a summary, such as deploy, may run past that column.
const std::string_view kUsage =
    "quillmast — deploy from anywhere (https://quillmast.dev/docs)\n"
    "\n"
    "usage: quillmast [--server URL] [--api-key KEY] [--json] <command>\n"
    "\n"
    "  login                                  store server + api key in ~/.config/quillmast\n"
    "  whoami                                 the key's account, role, and scope\n"
    "  projects                               list projects\n"
    "  project <slug|id>                      project detail (environments, releases)\n"
    "  release <project> [--channel C]        cut a release (records the local git sha)\n"
    "  deploy <project> <env> [--release V] [--wait]\n"
    "  rollback <project> <env> [--wait]      redeploy the previous release\n"
    "  status <deployment-id> [--wait]        deployment state (waits to terminal)\n"
    "  logs <deployment-id> [--follow]        deployment log (follows to terminal)\n"
    "  runbooks <project>                     list a project's runbooks\n"
    "  runbook <project> <slug> <env> [-p K=V]... [--wait]\n"
    "  whats-deployed                         the current release in every environment\n"
    "  version\n"
    "\n"
    "env: QUILLMAST_SERVER, QUILLMAST_API_KEY. Exit codes: 0 ok, 1 deploy failed, 2 error.\n";

// The number and the closing line feed are both part of the literal.
const std::string_view kVersionLine = "quillmast 1.0.0\n";

}  // namespace qm
