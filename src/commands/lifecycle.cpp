#include "commands/lifecycle.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "api/views.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/handoff.hpp"
#include "http/rules.hpp"

namespace qm {

namespace {
constexpr unsigned kPollSeconds = 3;
// Bounds that keep a deadline inside the clock's range.
constexpr uint64_t kMaxTimeoutSeconds = uint64_t{99999} * 3600;
constexpr size_t kMaxRetryDigits = 6;
// The least time a request of a bounded wait is given, however little is
// left: a poll at the deadline may still find the end.
constexpr long kMinRequestMs = 5'000;
// How much of a failed poll's message its retry line shows: a gateway's
// 502 page can be long and is of no use past its start.
constexpr size_t kRetryLineDetail = 200;

// A gateway that lost its upstream for a moment, or no answer at all, may
// come right at the next poll; any other failure would only repeat.
bool passing(const Error& e) { return e.noReply || e.httpStatus == 502 || e.httpStatus == 503 || e.httpStatus == 504; }

// The longest Retry-After a poll answered 429 waits for before it asks again.
constexpr long kMaxRetryAfter = 60;

// A server that asks for fewer requests (429) is asked again after the
// time it names, when that is at most a minute; without a time, after the
// usual pause.
bool throttled(const Error& e) { return e.httpStatus == 429 && e.retryAfterSeconds <= kMaxRetryAfter; }

// The first line of `message`, at most `limit` bytes cut at a character.
std::string firstLine(std::string_view message, size_t limit) {
    size_t end = message.find_first_of("\r\n");
    bool cut = end != std::string_view::npos;
    if (!cut) end = message.size();
    if (end > limit) {
        end = limit;
        while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
        cut = true;
    }
    return std::string(message.substr(0, end)) + (cut ? "…" : "");
}
}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    constexpr std::string_view kUnits = "hms";
    constexpr uint64_t kUnitSeconds[] = {3600, 60, 1};
    uint64_t total = 0;
    size_t nextUnit = 0;  // units go from hours down, each once
    size_t i = 0;
    if (text.empty()) return std::nullopt;
    while (i < text.size()) {
        size_t digits = i;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == text.size()) return std::nullopt;  // a number without its unit
        const auto n = parseDecimal(text.substr(i, digits - i), 9);
        const size_t unit = kUnits.find(text[digits], nextUnit);
        if (!n || unit == std::string_view::npos) return std::nullopt;
        total += *n * kUnitSeconds[unit];
        if (total > kMaxTimeoutSeconds) return std::nullopt;
        nextUnit = unit + 1;
        i = digits + 1;
    }
    if (total == 0) return std::nullopt;
    return std::chrono::seconds(total);
}

std::string fencedLog(std::string lines, bool github) {
    if (!github || lines.empty()) return lines;
    const std::string token = randomToken();
    return concat({"::stop-commands::", token, "\n", lines, "::", token, "::\n"});
}

bool ciAsked(const Flags& f, const Getenv& env) {
    const std::string variable = env ? env("QUILLMAST_CI") : "";
    return f.has("ci") || variable == "1" || variable == "true";
}

std::string durationText(std::chrono::seconds d) {
    const long long total = std::max<long long>(d.count(), 0);
    // Two digits of 0 to 59, written without string concatenation: g++ 12
    // at -O3 warns a false -Wrestrict on "0" + to_string(n).
    auto two = [](long long n) { return std::string{char('0' + n / 10), char('0' + n % 10)}; };
    if (total < 60) return std::to_string(total) + "s";
    if (total < 3600) return std::to_string(total / 60) + "m" + two(total % 60) + "s";
    return std::to_string(total / 3600) + "h" + two(total / 60 % 60) + "m";
}

Result<Waiting> waiting(const Flags& f, std::string_view waitSwitch, std::string_view usage, const Getenv& env) {
    Waiting w;
    w.on = f.has(std::string(waitSwitch));
    w.ci = ciAsked(f, env);
    w.logs = f.has("logs");
    w.github = w.ci && env && env("GITHUB_ACTIONS") == "true";
    if (w.logs && !w.on) return fail(concat({"--logs needs --", waitSwitch, " (", usage, ")"}));
    for (const char* option : {"timeout", "retry-polls"}) {
        if (f.values.contains(option) && !w.on) {
            return fail(concat({"--", option, " needs --", waitSwitch, " (", usage, ")"}));
        }
    }
    if (f.values.contains("timeout")) {
        w.timeoutText = f.value("timeout");
        w.timeout = parseDuration(w.timeoutText);
        if (!w.timeout) {
            return fail("invalid duration " + quote(w.timeoutText) +
                        " for --timeout: a whole number with a unit (s, m or h), such as 90s, 10m or 1h30m");
        }
    }
    if (f.values.contains("retry-polls")) {
        const std::string n = f.value("retry-polls");
        const auto count = parseDecimal(n, kMaxRetryDigits);
        if (!count)
            return fail("invalid count " + quote(n) + " for --retry-polls: a whole number up to 999999, such as 3");
        w.retryPolls = static_cast<unsigned>(*count);
    }
    return w;
}

Patience::Patience(const Context& c, const Waiting& w, unsigned pauseSeconds) : c_(c), w_(w), interval_(pauseSeconds) {
    if (w.timeout) deadline_ = c.clock() + *w.timeout;
}

bool Patience::forgive(const Error& e) {
    if (failures_ >= w_.retryPolls || !(passing(e) || throttled(e)) || timeUp()) return false;
    ++failures_;
    if (throttled(e) && e.retryAfterSeconds >= 0) nextPause_ = static_cast<unsigned>(e.retryAfterSeconds);
    c_.output->err(concat({"poll failed (", visible(firstLine(e.message, kRetryLineDetail)), "); trying again in ",
                           std::to_string(pauseSeconds()), " s (", std::to_string(failures_), " of ",
                           std::to_string(w_.retryPolls), ")\n"}));
    return true;
}

Result<std::optional<DocumentPart>> Patience::poll(const endpoints::Request& req) {
    auto reply = endpoints::send(c_.api, req, requestLimitMs());
    if (!reply) {
        if (!forgive(reply.error())) return std::unexpected(std::move(reply.error()));
        if (!pause()) return interruptedBeforeSending();
        return std::optional<DocumentPart>();
    }
    reset();
    return std::optional<DocumentPart>(std::move(*reply));
}

bool Patience::timeUp() const { return deadline_ && c_.clock() >= *deadline_; }

long Patience::requestLimitMs() const {
    if (!deadline_) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - c_.clock()).count();
    return static_cast<long>(std::clamp<long long>(left, kMinRequestMs, http::kExchangeLimitMs));
}

Error Patience::timedOut(const std::string& id, const std::string& state) const {
    return Error::timeout("deployment #" + id + " is still " + state + " after " + w_.timeoutText +
                          "; it goes on on the server");
}

unsigned Patience::pauseSeconds() const {
    const unsigned interval = nextPause_.value_or(interval_);
    if (!deadline_) return interval;
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - c_.clock()).count();
    return left <= 0 ? 0 : static_cast<unsigned>(std::min<long long>(left, interval));
}

bool Patience::pause() const {
    // At the deadline the last poll comes at once: it may find the end.
    const unsigned s = pauseSeconds();
    nextPause_.reset();
    if (s) return c_.pause(s);
    return !interruptSignal();
}

bool isFailureState(const std::string& state) { return state == "failed" || state == "cancelled"; }
bool isTerminalState(const std::string& state) { return state == "succeeded" || isFailureState(state); }

Error deploymentFailed(const std::string& id, const std::string& state) {
    return Error::deployFailed("deployment #" + id + " " + state);
}

Error interruptedWatching(const std::string& id) {
    return Error::interrupted("interrupted: deployment #" + id +
                              " goes on on the server; follow it with: quillmast status " + id + " --wait");
}

Result<std::string> startDeployment(const Context& c, const endpoints::Request& create) {
    QM_TRY(const DocumentPart reply, endpoints::send(c.api, create));
    auto created = dataRecord<DeploymentView>(reply.value(), create.path);
    if (!created) return std::unexpected(unreadChange(std::move(created.error())));
    return created->id();
}

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(60);
constexpr size_t kTailLines = 20;
// A server that hands out batches without end must not hold the run.
constexpr int kMaxLogBatches = 10000;

std::string warningLine(const std::string& id, const Error& e) {
    return concat({"warning: log of deployment #", visible(id),
                   " not read: ", visible(firstLine(e.text(), kRetryLineDetail)), "\n"});
}

// Stderr gets the end of a failed deployment's log before the ✗ line, so a
// job log shows the reason without a second command.
Status writeLogTail(const Context& c, const std::string& id, bool github) {
    std::deque<std::string> tail;
    std::string after = "0";
    for (int n = 0; n < kMaxLogBatches; ++n) {
        const auto req = endpoints::logBatch(id, after);
        auto reply = endpoints::send(c.api, req);
        Result<Records<LogEntryView>> entries = reply ? dataList<LogEntryView>(reply->value(), req.path).checked()
                                                      : std::unexpected(reply.error());
        if (!entries) {
            if (entries.error().isInterrupt()) return std::unexpected(entries.error());
            c.output->err(concat({"the log of deployment #", visible(id), " could not be read: ",
                                  visible(firstLine(entries.error().text(), kRetryLineDetail)), "\n"}));
            c.output->err(concat({"full log: quillmast logs ", visible(id), "\n"}));
            return {};
        }
        std::string next = after;
        for (const LogEntryView e : *entries) {
            tail.emplace_back(e.line());
            if (tail.size() > kTailLines) tail.pop_front();
            next = e.seq();
        }
        if (next == after || next.empty()) break;
        after = std::move(next);
    }
    std::string lines;
    for (const std::string& line : tail) lines += visibleLogLine(line + "\n");
    std::string text = concat({"the end of the log of deployment #", visible(id), ":\n"});
    text += fencedLog(std::move(lines), github);
    text += concat({"full log: quillmast logs ", visible(id), "\n"});
    c.output->err(text);
    return {};
}

// finish's polls; an interrupt comes out of it as it came in.
Status follow(const Context& c, const std::string& id, const Waiting& w, Finished& done) {
    const auto req = endpoints::deployment(id);
    std::string lastPrinted;
    // The last reply is kept for the view of it, which points into it.
    DocumentPart reply;
    const Value* deployment = nullptr;
    std::string state;
    Patience patience(c, w, kPollSeconds);
    // Under --json, standard output holds one document and nothing else.
    const OutputStream aside = c.json ? OutputStream::err(*c.output) : OutputStream::out(*c.output);
    LogReader log(c, id, aside, w.github);
    const auto start = c.clock();
    auto lastWritten = start;
    auto since = [&] { return durationText(std::chrono::duration_cast<std::chrono::seconds>(c.clock() - start)); };
    while (true) {
        if (w.on && w.logs) {
            QM_TRY(const bool printed, log.batch());
            if (printed) lastWritten = c.clock();
        }
        QM_TRY(auto polled, patience.poll(req));
        if (!polled) continue;
        reply = std::move(*polled);
        QM_TRY(const DeploymentView d, dataRecord<DeploymentView>(reply.value(), req.path));
        deployment = &d.value();
        state = std::string(d.state());
        done.state = state;
        if (!w.on || isTerminalState(state)) break;
        if (!c.json && state != lastPrinted) {
            c.out("deployment #" + visible(id) + ": " + visible(state) + "…" + (w.ci ? " (" + since() + ")" : "") +
                  "\n");
            lastPrinted = state;
            lastWritten = c.clock();
        } else if (w.ci && c.clock() - lastWritten >= kHeartbeat) {
            aside.write(concat({"deployment #", visible(id), ": still ", visible(state), " after ", since(), "\n"}));
            lastWritten = c.clock();
        }
        if (patience.timeUp()) {
            done.took = std::chrono::duration_cast<std::chrono::seconds>(c.clock() - start);
            return std::unexpected(patience.timedOut(id, state));
        }
        if (!patience.pause()) return interruptedBeforeSending();
    }
    if (w.on) done.took = std::chrono::duration_cast<std::chrono::seconds>(c.clock() - start);
    // The lines written between the last batch and the end.
    if (w.on && w.logs) QM_TRY(log.rest());

    Status shown;
    if (c.json) {
        shown = c.emitJSON(*deployment);
    } else if (state != lastPrinted) {
        c.out("deployment #" + visible(id) + ": " + visible(state) + (w.ci && w.on ? " after " + since() : "") + "\n");
    }
    // The deployment's end decides the outcome: a --jq program that failed
    // over a failed deployment must not turn exit 1 into exit 2, which a
    // job may read as "try again".
    if (isFailureState(state)) {
        if (w.ci) QM_TRY(writeLogTail(c, id, w.github));
        Error failed = deploymentFailed(id, state);
        if (!shown) failed.earlier = shown.error().text();
        return std::unexpected(std::move(failed));
    }
    return shown;
}

}  // namespace

Result<bool> LogReader::batch() {
    const auto req = endpoints::logBatch(id_, after_);
    auto reply = endpoints::send(c_.api, req);
    Result<Records<LogEntryView>> entries = reply ? dataList<LogEntryView>(reply->value(), req.path).checked()
                                                  : std::unexpected(reply.error());
    if (!entries) {
        if (entries.error().isInterrupt()) return std::unexpected(entries.error());
        // The state decides the outcome; the next pass asks again.
        c_.output->err(warningLine(id_, entries.error()));
        return false;
    }
    std::string lines;
    for (const LogEntryView e : *entries) {
        lines += visibleLogLine(std::string(e.line()) + "\n");
        after_ = e.seq();
    }
    if (lines.empty()) return false;
    to_.write(fencedLog(std::move(lines), fence_));
    return true;
}

Result<bool> LogReader::rest() {
    bool printed = false;
    for (int n = 0; n < kMaxLogBatches; ++n) {
        const std::string before = after_;
        QM_TRY(const bool more, batch());
        printed = printed || more;
        if (!more || after_ == before || after_.empty()) break;
    }
    return printed;
}

Status finish(const Context& c, const std::string& id, const Waiting& w, Finished* done) {
    Finished local;
    auto outcome = follow(c, id, w, done ? *done : local);
    if (!outcome && outcome.error().isInterrupt()) return std::unexpected(interruptedWatching(id));
    return outcome;
}

}  // namespace qm
