// Text form of the three simple listings: whoami, projects, whats-deployed.
#include "cli/cli.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

// A reply without a usable data object returns its error before anything is printed. Each field
// passes through visible, as it is server text bound for a terminal.
Status printWhoami(const Value& envelope) {
    auto data = dataObject(envelope, "/api/v1/whoami");
    if (!data) return std::unexpected(data.error());
    const Value& a = **data;
    writeOut("account " + visible(idText(a["account_id"])) + " · " + visible(fieldText(a["kind"])) +
             " key · role " + visible(fieldText(a["role"])) + " · envs " +
             visible(fieldText(a["deploy_env_scope"])) + "\n");
    return {};
}

namespace {

// Long listings go out in pieces of many lines, one write(2) each.
class Lines {
public:
    // The size is checked only after a whole line, so the text can pass kChunk; the extra 4096
    // bytes usually spare a reallocation.
    Lines() { text_.reserve(kChunk + 4096); }
    // Writes what is left below kChunk, so the last lines appear when the printing function
    // returns.
    ~Lines() { writeOut(text_); }
    std::string& text() { return text_; }
    void lineDone() {
        if (text_.size() >= kChunk) {
            writeOut(text_);
            text_.clear();
        }
    }

private:
    static constexpr size_t kChunk = 64 << 10;
    std::string text_;
};

}  // namespace

Status printProjects(const Value& envelope) {
    const auto& list = itemList(envelope["data"]);
    if (auto ok = requireObjects(list, "/api/v1/projects", "the project list"); !ok) return ok;
    Lines out;
    for (const Value& p : list) {
        std::string& t = out.text();
        // Escaping comes before padding, so the width counts the characters really shown; a longer
        // slug pushes the rest of its line right.
        t += padRight(visible(p["slug"].asString()), 24);
        t += " #";
        t += padRight(visible(idText(p["id"])), 5);
        t += ' ';
        t += visible(p["name"].asString());
        t += '\n';
        out.lineDone();
    }
    return {};
}

Status printWhatsDeployed(const Value& envelope) {
    const auto& list = itemList(envelope["data"]);
    if (auto ok = requireObjects(list, "/api/v1/whats-deployed", "the list"); !ok) return ok;
    Lines out;
    for (const Value& e : list) {
        std::string behind = visible(idText(e["behind"]));
        // An empty count or "0" adds nothing, while "3" gives "  (3 behind)".
        std::string suffix = behind.empty() || behind == "0" ? "" : "  (" + behind + " behind)";
        out.text() += "project #" + padRight(visible(idText(e["project_id"])), 5) + " env #" +
                      padRight(visible(idText(e["environment_id"])), 5) + " " +
                      visible(fieldText(e["version"])) + suffix + "\n";
        out.lineDone();
    }
    return {};
}

}  // namespace qm
