#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"
#include "base/output.hpp"

namespace qm {

std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

GlobalSettings globalFlags(std::span<const std::string> args, const Getenv& env) {
    StoredConfig file = loadConfig(env);
    GlobalSettings g;
    std::string fromEnv = env("QUILLMAST_SERVER");
    g.server = fromEnv.empty() ? file.server : fromEnv;
    fromEnv = env("QUILLMAST_API_KEY");
    g.apiKey = fromEnv.empty() ? file.apiKey : fromEnv;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasNext = i + 1 < args.size();
        if (a == "--json") {
            g.jsonOutput = true;
        } else if (a == "--server" && hasNext) {
            g.server = args[++i];
        } else if (a == "--api-key" && hasNext) {
            g.apiKey = args[++i];
        } else {
            g.rest.push_back(a);
        }
    }
    if (g.server.empty()) g.server = kDefaultServer;
    while (!g.server.empty() && g.server.back() == '/') g.server.pop_back();
    return g;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    if (joined.empty()) return {};
    bool rooted = joined[0] == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string configPath(const Getenv& env) {
    std::string home = env("HOME");
    std::string xdg = env("XDG_CONFIG_HOME");
    std::string dir;
    if (!xdg.empty() && xdg[0] == '/') dir = xdg;
    else dir = joinPath({home, ".config"});
    return joinPath({dir, "quillmast", "config.json"});
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool readWhole(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string reason(int err) {
    std::string r = std::strerror(err);
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
}

std::unexpected<Error> osError(const char* op, const std::string& path, int err) {
    return fail(std::string(op) + " " + path + ": " + reason(err));
}

// mkdir -p with mode 0700 for every directory it creates.
Status makeDirs(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == ".") return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return osError("mkdir", dir, ENOTDIR);
    }
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        auto parent = makeDirs(slash == 0 ? "/" : dir.substr(0, slash));
        if (!parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
    return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("write", path, errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

StoredConfig loadConfig(const Getenv& env) {
    StoredConfig c;
    std::string text;
    if (!readWhole(configPath(env), text)) return c;
    auto members = parseJSONMembers(text);
    if (!members) return c;
    for (const auto& [name, value] : *members) {
        if (!value.isString()) continue;
        if (equalsIgnoringCase(name, "server")) c.server = value.asString();
        else if (equalsIgnoringCase(name, "api_key")) c.apiKey = value.asString();
    }
    return c;
}

std::string configText(const StoredConfig& c) {
    std::string out = "{\n  \"server\": ";
    appendJSONString(out, c.server);
    out += ",\n  \"api_key\": ";
    appendJSONString(out, c.apiKey);
    out += "\n}";
    return out;
}

Status cmdLogin(const std::string& server, const std::string& apiKey, const Getenv& env) {
    if (apiKey.empty()) return fail("pass --api-key (mint one under Settings → API keys)");
    std::string path = configPath(env);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        auto made = makeDirs(path.substr(0, slash));
        if (!made) return made;
    }
    // The file holds a key: it is created private, and an existing file that
    // was readable by others is made private too before the key goes in.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open", path, errno);
    ::fchmod(fd, 0600);
    auto written = writeAll(fd, configText({server, apiKey}), path);
    if (::close(fd) != 0 && written) written = osError("write", path, errno);
    if (!written) return written;
    writeOut("saved " + path + "\n");
    return {};
}

}  // namespace qm
