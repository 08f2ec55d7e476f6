#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write to `path` lands in: a symbolic link is followed to its
// final target (which need not exist yet), so a configuration file kept
// elsewhere and linked into place stays linked.
Result<std::string> writeTarget(const std::string& path) {
    std::string target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) return target;
            return osError("open", path, errno);
        }
        if (S_ISDIR(st.st_mode)) return osError("open", path, EISDIR);
        if (!S_ISLNK(st.st_mode)) return target;
        if (hops == 40) return osError("open", path, ELOOP);
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return osError("open", path, errno);
        link.resize(static_cast<size_t>(n));
        target = link.starts_with('/') ? link : dirOf(target) + "/" + link;
    }
}

// Replaces `path` with `content` so that it holds either the old or the new
// content whatever fails: a private temporary file in the same directory,
// written and synced, is renamed over it, and the directory is synced.
// Errors name the configuration file the user knows, not the temporary one.
Status replaceFile(const std::string& path, std::string_view content) {
    auto target = writeTarget(path);
    if (!target) return std::unexpected(target.error());
    const std::string dir = dirOf(*target);
    std::string tmp = dir + "/.config.json.XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return osError("open", path, errno);
    auto failed = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return osError(op, path, err);
    };
    if (::fchmod(fd, 0600) != 0) return failed("open", errno);
    if (auto w = writeAll(fd, content, path); !w) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return w;
    }
    if (::fsync(fd) != 0) return failed("write", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return osError("write", path, err);
    }
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return osError("rename", path, err);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return osError("fsync", dir, errno);
    // Some file systems cannot sync a directory (EINVAL); nothing more can be done there.
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL) return osError("fsync", dir, err);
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
    // The file holds a key: the new file is private from its creation, also
    // when the one it replaces was readable by others.
    if (auto written = replaceFile(path, configText({server, apiKey})); !written) return written;
    writeOut("saved " + path + "\n");
    return {};
}

}  // namespace qm
