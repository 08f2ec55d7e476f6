#pragma once
// The one temporary directory of the tests: made under $TMPDIR (or /tmp)
// with a private name, removed with everything in it when the object goes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qmtest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qmtest") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute, symbolic links resolved.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relPath) const { return path_ + "/" + relPath; }

private:
    std::string path_;
};

}  // namespace qmtest
