// The configuration file: whatever the file holds, reading it never fails
// and yields the server and key it plainly names; what `login` writes reads
// back as what it was given, in a private file.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "commands/commands.hpp"
#include "json/json.hpp"
#include "settings/config_file.hpp"
#include "settings/settings.hpp"
#include "support/scripted_transport.hpp"

namespace {

std::string getenvFor(const char* name) {
    std::string_view n = name;
    if (n == "XDG_CONFIG_HOME" || n == "HOME") return qmfuzz::scratchDir();
    return {};
}

const std::string& configFile() {
    static const std::string path = [] {
        std::string dir = qmfuzz::scratchDir() + "/quillmast";
        mkdir(dir.c_str(), 0700);
        return dir + "/config.json";
    }();
    return path;
}

void putFile(std::string_view text) {
    std::ofstream out(configFile(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    QM_CHECK(out.good(), configFile());
}

std::string fileText() {
    std::ifstream in(configFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The member's text when the document names it once (in any letter case)
// with a text value; "" when it is absent; nullopt when ambiguous.
std::optional<std::string> plainMember(const qm::MemberList& members, std::string_view name) {
    int seen = 0;
    std::string text;
    for (const auto& [k, v] : members) {
        if (!sameIgnoringCase(k, name)) continue;
        ++seen;
        if (v.isString()) text = v.asString();
    }
    if (seen > 1) return std::nullopt;
    return text;
}

// What a text becomes once written as JSON and read back (invalid UTF-8
// turns into U+FFFD).
std::string afterJSON(const std::string& s) {
    auto back = qm::parseJSON(qm::writeCompact(qm::JsonTree(s).view()));
    QM_CHECK(back && back->root().isString(), s);
    return std::string(back->root().asString());
}

void checkLogin(const std::string& server, const std::string& key, std::string_view input) {
    qmunit::CapturedOutput output;  // "saved <path>"
    if (key.empty()) {
        QM_CHECK(!qm::cmdLogin(output, server, key, getenvFor), input);
        return;
    }
    auto saved = qm::cmdLogin(output, server, key, getenvFor);
    QM_CHECK(saved.has_value(), saved ? std::string(input) : saved.error().message);
    struct stat st;
    QM_CHECK(lstat(configFile().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600, input);
    const qm::StoredConfig back = qm::loadConfig(getenvFor);
    QM_CHECK(back.server == afterJSON(server) && back.apiKey == afterJSON(key), input);
    QM_CHECK(fileText() == qm::configText({server, key}), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    putFile(text);
    const qm::StoredConfig c = qm::loadConfig(getenvFor);

    auto members = qm::parseJSONMembers(text);
    if (!members) {
        QM_CHECK(c.server.empty() && c.apiKey.empty(), text);
    } else {
        if (auto s = plainMember(*members, "server")) QM_CHECK(c.server == *s, text);
        if (auto k = plainMember(*members, "api_key")) QM_CHECK(c.apiKey == *k, text);
    }

    // With nothing in flags or the environment, the file decides.
    const qm::GlobalSettings g = qm::globalFlags({}, getenvFor);
    std::string server = c.server.empty() ? qm::kDefaultServer : c.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    QM_CHECK(g.server == server && g.apiKey == c.apiKey, text);

    // Storing what was read, and storing the raw input split at its first
    // NUL as server and key.
    checkLogin(c.server, c.apiKey, text);
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        checkLogin(std::string(text.substr(0, nul)), std::string(text.substr(nul + 1)), text);
    }
    return 0;
}
