/*
 * Decides where a command's results go, builds them, and writes them in the form each destination
 * reads. handoff() settles the destinations from flags and environment, the two ...Results
 * functions build output values and a summary row, and handOn() comes last, once the outcome is
 * known. Each destination has its own escape, because a line end or separator in server text would
 * otherwise be read as structure. Files are appended to, and a failed write goes to the coda
 * instead of replacing the command's outcome.
 */
#include "commands/handoff.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

// A job summary is at most 1 MiB on GitHub; a longer file is not read.
constexpr size_t kMaxSummaryBytes = 1 << 20;
// How much of an error an annotation shows.
constexpr size_t kAnnotationBytes = 4096;

// Server text on one line: controls escaped as visible() does, and the
// line ends and tabs it keeps escaped too.
std::string oneLine(std::string_view s) {
    std::string out;
    for (char ch : visible(s)) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else out += ch;
    }
    return out;
}

// Appends `text` to `path` in one write, creating the file.
void append(const Context& c, const std::string& path, const std::string& text) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    // A failed open skips the write and keeps its errno, so one report below covers open, write
    // and close.
    int err = fd ? writeAll(fd.get(), text) : errno;
    // Closing can be the first to report a lost write, but it must not hide an earlier error.
    if (!err && fd.reset() != 0) err = errno;
    if (err) c.coda->writeFailures.push_back(osError("write", path, err).error().message);
}

// "ghadelimiter_" and a random token: what a value cannot hold by chance,
// so the value cannot end its own entry.
std::string delimiter() { return "ghadelimiter_" + randomToken(); }

void writeGithubOutput(const Context& c, const std::string& path, const Results& r) {
    std::string text;
    for (const auto& [name, value] : r.values) {
        // Each value gets its own delimiter, drawn again while the value contains it. The value
        // itself is written unescaped, line ends included.
        std::string end = delimiter();
        while (value.find(end) != std::string::npos) end = delimiter();
        text += concat({name, "<<", end, "\n", value, "\n", end, "\n"});
    }
    append(c, path, text);
}

std::string tableLine(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const std::string& cell : cells) line += concat({" ", cell, " |"});
    return line + "\n";
}

// Adds one row, with a header and rule line only when the file does not already end in a table
// with the same columns. Two deployments in one job thus share a table, while a release after them
// starts another.
void writeSummary(const Context& c, const std::string& path, const Results& r) {
    std::vector<std::string> names, cells, rule;
    for (const auto& [name, cell] : r.summary) {
        names.push_back(name);
        cells.push_back(markdownCell(cell));
        rule.push_back("---");
    }
    const std::string header = tableLine(names);
    // A row goes under the table above it when that table has these
    // columns; otherwise it starts a table of its own.
    std::string before;
    std::string text;
    bool continues = false;
    if (readFile(path, kMaxSummaryBytes, before) && !before.empty()) {
        // The first line of the block of table lines that ends the file.
        std::vector<std::string_view> lines = split(before, '\n');
        // A final line feed leaves an empty last piece, which would stop the backward walk at
        // once.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        size_t first = lines.size();
        while (first > 0 && lines[first - 1].starts_with("|")) --first;
        // Without a final line feed the new row would run on from the last line, so that case
        // starts a new table.
        continues = before.ends_with("\n") && first < lines.size() && std::string(lines[first]) + "\n" == header;
        // Adds just the line feeds needed for a blank line before the new table, which keeps it
        // apart from the text above.
        if (!continues) text = before.ends_with("\n\n") ? "" : before.ends_with("\n") ? "\n" : "\n\n";
    }
    if (!continues) text += header + tableLine(rule);
    text += tableLine(cells);
    append(c, path, text);
}

void writeDotenv(const Context& c, const std::string& path, const Results& r) {
    std::string text;
    for (const auto& [name, value] : r.values) {
        std::string key = "QUILLMAST_";
        // "deployment-id" becomes QUILLMAST_DEPLOYMENT_ID; 32 is the ASCII distance from a
        // lower-case letter to its capital.
        for (char ch : name) key += ch == '-' ? '_' : static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        text += concat({key, "=", dotenvValue(value), "\n"});
    }
    append(c, path, text);
}

std::string cut(std::string text) {
    if (text.size() <= kAnnotationBytes) return text;
    // Steps back while the first dropped byte continues a UTF-8 character, so no character is
    // split.
    size_t end = kAnnotationBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

}  // namespace

std::string randomToken() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return hexBytes(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string workflowData(std::string_view s) {
    std::string out;
    for (char ch : s) {
        // '%' must be escaped too, or a literal "%0A" in the text would be decoded as a line end.
        if (ch == '%') out += "%25";
        else if (ch == '\r') out += "%0D";
        else if (ch == '\n') out += "%0A";
        else out += ch;
    }
    return out;
}

std::string workflowProperty(std::string_view s) {
    std::string out;
    // Colons and commas delimit properties, so they are escaped on top of the message's escapes,
    // which add neither: "a:b" becomes "a%3Ab".
    for (char ch : workflowData(s)) {
        if (ch == ':') out += "%3A";
        else if (ch == ',') out += "%2C";
        else out += ch;
    }
    return out;
}

std::string markdownCell(std::string_view s) {
    std::string out;
    for (char ch : oneLine(s)) {
        // An unescaped '|' would end the cell and a backtick could open a code span.
        if (ch == '|' || ch == '`') out += '\\';
        out += ch;
    }
    return out;
}

std::string dotenvValue(std::string_view s) { return oneLine(s); }

Status finishWithResults(const Context& c, const std::string& id, const Waiting& w, std::string_view project,
                         std::string_view environment, std::string_view version, Results& r) {
    Finished done;
    Status outcome = finish(c, id, w, &done);
    // Runs on failure as well: `done` holds the last state seen, or an empty one if no poll was
    // answered.
    r = deploymentResults(id, project, environment, version, done);
    return outcome;
}

Results deploymentResults(const std::string& id, std::string_view project, std::string_view environment,
                          std::string_view version, const Finished& done, bool idAndStateOnly) {
    Results r;
    r.values = {{"deployment-id", id}, {"state", done.state}};
    if (!idAndStateOnly) {
        r.values.insert(r.values.end(), {{"project", std::string(project)},
                                         {"environment", std::string(environment)},
                                         {"version", std::string(version)}});
    }
    // The same six columns whatever is known, so that rows of different commands fit one table;
    // the duration stays empty when the command did not wait.
    r.summary = {{"project", std::string(project)},
                 {"environment", std::string(environment)},
                 {"release", std::string(version)},
                 {"deployment", "#" + id},
                 {"state", done.state},
                 {"duration", done.took ? durationText(*done.took) : ""}};
    return r;
}

Results releaseResults(std::string_view project, std::string_view id, std::string_view version,
                       std::string_view channel, std::string_view commit) {
    Results r;
    r.values = {{"release-id", std::string(id)},
                {"version", std::string(version)},
                {"channel", std::string(channel)},
                {"commit", std::string(commit)}};
    r.summary = {{"project", std::string(project)},
                 {"channel", std::string(channel)},
                 {"version", std::string(version)},
                 {"commit", std::string(commit.substr(0, 7))}};
    return r;
}

Handoff handoff(const Context& c, const Flags& f, bool ci) {
    Handoff h;
    h.title = concat({"quillmast ", c.command});
    // Both are needed; otherwise the two GitHub paths stay empty and handOn skips them, while
    // --outputs works without --ci.
    h.github = ci && c.env("GITHUB_ACTIONS") == "true";
    if (h.github) {
        h.githubOutput = c.env("GITHUB_OUTPUT");
        h.githubSummary = c.env("GITHUB_STEP_SUMMARY");
    }
    h.outputs = f.value("outputs");
    return h;
}

Status handOn(const Context& c, const Handoff& h, const Results& r, Status outcome) {
    // An interrupted command hands on nothing, not even results already filled in.
    if (!outcome && outcome.error().isInterrupt()) return outcome;
    // Results are empty when the command stopped before it had any, such as on a refused lookup;
    // the annotation below is still made.
    if (!r.values.empty()) {
        if (!h.githubOutput.empty()) writeGithubOutput(c, h.githubOutput, r);
        if (!h.outputs.empty()) writeDotenv(c, h.outputs, r);
    }
    if (!r.summary.empty() && !h.githubSummary.empty()) writeSummary(c, h.githubSummary, r);
    if (h.github && !outcome) {
        const Error& e = outcome.error();
        // A timeout only ends the waiting while the deployment goes on, hence a warning.
        const char* kind = e.kind == Error::Kind::timedOut ? "warning" : "error";
        // The cut comes before the escapes, so it cannot split one, and the finished line may
        // exceed kAnnotationBytes.
        c.coda->afterOutcome += concat(
            {"::", kind, " title=", workflowProperty(h.title), "::", workflowData(visible(cut(e.text()))), "\n"});
    }
    return outcome;
}

}  // namespace qm
