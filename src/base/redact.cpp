/*
 * Replaces the given forms with a fixed marker in text that arrives in pieces. Each stream of a
 * RedactingOutput has its own Redactor, so a form begun on one is not completed by the other. Text
 * goes through feed(), which keeps back an end that could begin a form; flush() must come last, or
 * that end is never written.
 */
#include "base/redact.hpp"

#include <algorithm>
#include <utility>

namespace qm {

Redactor::Redactor(std::vector<std::string> forms) {
    for (auto& f : forms) {
        if (!f.empty() && std::find(forms_.begin(), forms_.end(), f) == forms_.end()) forms_.push_back(std::move(f));
    }
    // A longer form that holds a shorter one is replaced whole.
    std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::feed(std::string_view text) {
    if (forms_.empty()) return std::string(text);
    std::string all = std::move(held_);
    held_.clear();
    all += text;
    for (const auto& f : forms_) {
        // The search resumes behind the marker, so a form that occurs inside the marker cannot
        // match there again and loop forever.
        for (size_t at = 0; (at = all.find(f, at)) != std::string::npos; at += kRedactedText.size()) {
            all.replace(at, f.size(), kRedactedText);
        }
    }
    // The longest end of the text that a form begins with.
    size_t hold = 0;
    for (const auto& f : forms_) {
        // At most f.size() - 1 bytes are tried, since a whole form has already been replaced. With
        // the form "secret", feeding "a sec" returns "a " and holds "sec"; feeding "ret" then
        // returns the marker.
        for (size_t n = std::min(f.size() - 1, all.size()); n > hold; --n) {
            if (std::string_view(all).substr(all.size() - n) == std::string_view(f).substr(0, n)) {
                hold = n;
                break;
            }
        }
    }
    held_ = all.substr(all.size() - hold);
    all.resize(all.size() - hold);
    return all;
}

std::string Redactor::flush() { return std::exchange(held_, std::string()); }

void RedactingOutput::out(std::string_view text) {
    if (!out_.active()) return to_.out(text);
    const std::string safe = out_.feed(text);
    if (!safe.empty()) to_.out(safe);
}

void RedactingOutput::err(std::string_view text) {
    if (!err_.active()) return to_.err(text);
    const std::string safe = err_.feed(text);
    if (!safe.empty()) to_.err(safe);
}

void RedactingOutput::flush() {
    if (const std::string rest = out_.flush(); !rest.empty()) to_.out(rest);
    if (const std::string rest = err_.flush(); !rest.empty()) to_.err(rest);
}

}  // namespace qm
