// The three simple listings: whoami, projects, whats-deployed. Each is one
// GET, shown as its "data" in JSON mode or as text lines.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"

namespace qm {

namespace {

using Printer = Status (*)(const Context& c, const Value& envelope, const std::string& path);

// Long listings go out in pieces of many lines, one write(2) each.
class Lines {
public:
    // The buffer passes kChunk by at most the line that fills it, so with 4096 bytes to spare a
    // shorter line never makes it grow.
    explicit Lines(const Context& c) : c_(c) { text_.reserve(kChunk + 4096); }
    // Writes what is left since the last full chunk; a listing under 64 KiB goes out only here, as
    // the printer returns.
    ~Lines() { c_.out(text_); }
    std::string& text() { return text_; }
    // To be called after each complete line: the size is tested only here, so a piece ends at a
    // line's end.
    void lineDone() {
        if (text_.size() >= kChunk) {
            c_.out(text_);
            text_.clear();
        }
    }

private:
    static constexpr size_t kChunk = 64 << 10;
    const Context& c_;
    std::string text_;
};

// The printer works on a reference into reply, which has to outlive the call. JSON mode returns
// before the printer runs, so the printer's record checks do not apply to it.
Status listing(const Context& c, const endpoints::Request& req, Printer printer) {
    QM_TRY(const DocumentPart reply, endpoints::send(c.api, req));
    const Value& envelope = reply.value();
    if (c.json) return c.emitJSON(envelope["data"]);
    return printer(c, envelope, req.path);
}

Status printWhoami(const Context& c, const Value& envelope, const std::string& path) {
    QM_TRY(const AccountView a, dataRecord<AccountView>(envelope, path));
    c.out("account " + visible(a.accountId()) + " · " + visible(a.kind()) + " key · role " + visible(a.role()) +
          " · envs " + visible(a.deployEnvScope()) + "\n");
    return {};
}

Status printProjects(const Context& c, const Value& envelope, const std::string& path) {
    // The whole list is checked before any line is built, so a malformed entry ends the command
    // with an error and no partial listing.
    QM_TRY(const Records<ProjectView> projects, dataList<ProjectView>(envelope, path).checked());
    Lines out(c);
    for (const ProjectView p : projects) {
        std::string& t = out.text();
        // Escaping comes before padding, so the column is measured on the text as shown.
        t += padRight(visible(p.slug()), 24);
        t += " #";
        t += padRight(visible(p.id()), 5);
        t += ' ';
        t += visible(p.name());
        t += '\n';
        out.lineDone();
    }
    return {};
}

Status printWhatsDeployed(const Context& c, const Value& envelope, const std::string& path) {
    QM_TRY(const Records<CurrentReleaseView> current, dataList<CurrentReleaseView>(envelope, path).checked());
    Lines out(c);
    for (const CurrentReleaseView e : current) {
        std::string behind = visible(e.behind());
        // A count of 3 gives "  (3 behind)"; an empty count or 0 adds nothing.
        std::string suffix = behind.empty() || behind == "0" ? "" : "  (" + behind + " behind)";
        out.text() += "project #" + padRight(visible(e.projectId()), 5) + " env #" +
                      padRight(visible(e.environmentId()), 5) + " " + visible(e.version()) + suffix + "\n";
        out.lineDone();
    }
    return {};
}

}  // namespace

Status cmdWhoami(const Context& c, const Args&) { return listing(c, endpoints::whoami(), printWhoami); }
Status cmdProjects(const Context& c, const Args&) { return listing(c, endpoints::projectList(), printProjects); }
Status cmdWhatsDeployed(const Context& c, const Args&) {
    return listing(c, endpoints::whatsDeployed(), printWhatsDeployed);
}

}  // namespace qm
