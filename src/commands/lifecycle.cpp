#include "commands/lifecycle.hpp"

#include <algorithm>
#include <cstdint>

#include "api/views.hpp"
#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

namespace {
constexpr unsigned kPollSeconds = 3;
// Bounds that keep a deadline inside the clock's range.
constexpr uint64_t kMaxTimeoutSeconds = uint64_t{99999} * 3600;
constexpr size_t kMaxRetryDigits = 6;
// How much of a failed poll's message its retry line shows: a gateway's
// 502 page can be long and is of no use past its start.
constexpr size_t kRetryLineDetail = 200;

// A gateway that lost its upstream for a moment, or no answer at all, may
// come right at the next poll; any other failure would only repeat.
bool passing(const Error& e) { return e.noReply || e.httpStatus == 502 || e.httpStatus == 503 || e.httpStatus == 504; }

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

Result<Waiting> waiting(const Flags& f, std::string_view waitSwitch, std::string_view usage) {
    Waiting w;
    w.on = f.has(std::string(waitSwitch));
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
    if (failures_ >= w_.retryPolls || !passing(e) || timeUp()) return false;
    ++failures_;
    c_.output->err(concat({"poll failed (", visible(firstLine(e.message, kRetryLineDetail)), "); trying again in ",
                           std::to_string(pauseSeconds()), " s (", std::to_string(failures_), " of ",
                           std::to_string(w_.retryPolls), ")\n"}));
    return true;
}

Result<std::optional<DocumentPart>> Patience::poll(const endpoints::Request& req) {
    auto reply = endpoints::send(c_.api, req);
    if (!reply) {
        if (!forgive(reply.error())) return std::unexpected(std::move(reply.error()));
        if (!pause()) return interruptedBeforeSending();
        return std::optional<DocumentPart>();
    }
    reset();
    return std::optional<DocumentPart>(std::move(*reply));
}

bool Patience::timeUp() const { return deadline_ && c_.clock() >= *deadline_; }

Error Patience::timedOut(const std::string& id, const std::string& state) const {
    return Error::timeout("deployment #" + id + " is still " + state + " after " + w_.timeoutText +
                        "; it goes on on the server");
}

unsigned Patience::pauseSeconds() const {
    if (!deadline_) return interval_;
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - c_.clock()).count();
    return left <= 0 ? 0 : static_cast<unsigned>(std::min<long long>(left, interval_));
}

bool Patience::pause() const {
    // At the deadline the last poll comes at once: it may find the end.
    if (const unsigned s = pauseSeconds()) return c_.pause(s);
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
    QM_TRY(const DeploymentView created, dataRecord<DeploymentView>(reply.value(), create.path));
    return created.id();
}

namespace {

// finish's polls; an interrupt comes out of it as it came in.
Status follow(const Context& c, const std::string& id, const Waiting& w) {
    const auto req = endpoints::deployment(id);
    std::string lastPrinted;
    // The last reply is kept for the view of it, which points into it.
    DocumentPart reply;
    const Value* deployment = nullptr;
    std::string state;
    Patience patience(c, w, kPollSeconds);
    while (true) {
        QM_TRY(auto polled, patience.poll(req));
        if (!polled) continue;
        reply = std::move(*polled);
        QM_TRY(const DeploymentView d, dataRecord<DeploymentView>(reply.value(), req.path));
        deployment = &d.value();
        state = std::string(d.state());
        if (!w.on || isTerminalState(state)) break;
        if (!c.json && state != lastPrinted) {
            c.out("deployment #" + visible(id) + ": " + visible(state) + "…\n");
            lastPrinted = state;
        }
        if (patience.timeUp()) return std::unexpected(patience.timedOut(id, state));
        if (!patience.pause()) return interruptedBeforeSending();
    }

    if (c.json) {
        QM_TRY(c.emitJSON(*deployment));
    } else if (state != lastPrinted) {
        c.out("deployment #" + visible(id) + ": " + visible(state) + "\n");
    }
    if (isFailureState(state)) return std::unexpected(deploymentFailed(id, state));
    return {};
}

}  // namespace

Status finish(const Context& c, const std::string& id, const Waiting& w) {
    auto outcome = follow(c, id, w);
    if (!outcome && outcome.error().isInterrupt()) return std::unexpected(interruptedWatching(id));
    return outcome;
}

}  // namespace qm
