/*
 * Wraps the POSIX file calls so that partial transfers and interrupted reads and writes are dealt
 * with in one place. Depending on the function, a failure comes back as an errno value, false or a
 * finished error. Replacing a file resolves links first, fills a temporary beside the target and
 * renames it over, so a reader finds either the old content or the new, whole. Joining and
 * splitting paths works on the text alone and does not look at the disk.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/interrupt.hpp"
#include "base/text.hpp"

namespace qm {

// The member is set to -1 before close runs, so a second reset cannot close a number that has
// since been given to another file, even when close reports an error.
int Fd::reset() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
}

// Has to run before the program opens files of its own; otherwise one of them could be given
// number 1 or 2 and receive what is meant for the terminal.
void occupyStandardDescriptors() {
    // In order, so the lowest free descriptor is the one being filled.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0) {
            // No /dev/null (a bare chroot): a pipe holds the place as
            // well, its other end closed or holding the next one.
            int ends[2];
            if (::pipe(ends) != 0) continue;
            got = ends[0];
            // With 0, 1 and 2 all closed, the first pipe takes 0 and 1. Its write end stays open
            // at 1, and the next turn finds that place filled.
            if (ends[1] > 2) ::close(ends[1]);
        }
        if (got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may accept only part of the data: after 3 of 10 bytes, the next turn offers the
        // remaining 7.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Appends, so `out` keeps what it held before and, on an error, also whatever arrived ahead of it.
int readAll(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0) return 0;
        else if (errno != EINTR) return errno;
    }
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test then
// turns it away. `out` changes only on success.
bool readFile(const std::string& path, size_t maxBytes, std::string& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return false;
    // The file may grow while it is read: one byte past the limit is enough
    // to know it is too large.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        // With maxBytes 100 and a file of 10 bytes the buffer starts at 11, so an unchanged file
        // ends without a resize. One that keeps growing takes it to 22, 44, 88 and then 101, and
        // once those are full the loop stops.
        if (have == text.size()) {
            if (have > maxBytes) break;
            text.resize(std::min(2 * have, maxBytes + 1));
        }
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += static_cast<size_t>(n);
    }
    if (have > maxBytes) return false;
    text.resize(have);
    out = std::move(text);
    return true;
}

// Lowers just the first letter of the system's text, so ENOENT for "a" reads like "open a: no such
// file or directory".
std::unexpected<Error> osError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::strerror(err);
    reason = asciiLower(reason.substr(0, 1)) + reason.substr(std::min<size_t>(1, reason.size()));
    return fail(std::string(op) + " " + std::string(path) + ": " + reason);
}

Status makeDirs(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == ".") return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return osError("mkdir", dir, ENOTDIR);
    }
    size_t slash = dir.rfind('/');
    // Parents come first: for "a/b/c" with nothing there yet, "a" is made, then "a/b", then the
    // whole path.
    if (slash != std::string::npos) QM_TRY(makeDirs(slash == 0 ? "/" : dir.substr(0, slash)));
    // EEXIST is accepted because another process may have made the directory since the stat, and
    // because for "a/" the step above has already made "a".
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
    return {};
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A later element that starts with a slash does not restart the path: "/a" and "/b" give "/a/b".
std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    if (joined.empty()) return {};
    bool rooted = joined[0] == '/';
    // These are views into `joined`, which must stay unchanged until `out` is built.
    std::vector<std::string_view> parts;
    for (std::string_view part : split(joined, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." removes the part before it. With none left it is dropped under the root but
            // kept in a relative path: "/a/../../b" gives "/b", and "a/../../b" gives "../b".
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

namespace {

// The file a write to `path` lands in: a symbolic link is followed to its
// final target (which need not exist yet).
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
        // Ends a cycle of links, which would otherwise be followed forever.
        if (hops == 40) return osError("open", path, ELOOP);
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return osError("open", path, errno);
        link.resize(static_cast<size_t>(n));
        // A relative link counts from the directory holding the link, not the working directory:
        // "/x/a" pointing to "b" leads to "/x/b".
        target = link.starts_with('/') ? link : dirOf(target) + "/" + link;
    }
}

}  // namespace

Status replaceFileAtomically(const std::string& path, std::string_view content) {
    QM_TRY(const std::string target, writeTarget(path));
    // An interrupt waits until the file is whole and the temporary gone.
    const HoldInterrupts held;
    const std::string dir = dirOf(target);
    // The temporary shares the target's directory because rename cannot cross file systems.
    // Without a slash in `path`, npos + 1 wraps to 0 and the whole path serves as the name.
    std::string tmp = dir + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created with mode 0600
    if (!fd) return osError("open", path, errno);
    // From here on a failure removes the temporary file.
    auto failed = [&](std::string_view op, int err) {
        // `err` was copied by the call, so the cleanup here cannot disturb the reported cause.
        fd.reset();
        ::unlink(tmp.c_str());
        return osError(op, path, err);
    };
    if (::fchmod(fd.get(), 0600) != 0) return failed("open", errno);
    if (int err = writeAll(fd.get(), content)) return failed("write", err);
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return failed("write", errno);
    // Some file systems report a write error only at close, so this too is checked while the old
    // file is still in place.
    if (fd.reset() != 0) return failed("write", errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("rename", errno);

    // Syncing the directory makes the rename itself last through a crash. An error from here on
    // comes after the new content has already taken the target's place.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return osError("fsync", dir, errno);
    // Some file systems cannot sync a directory (EINVAL); nothing more can be done there.
    if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return osError("fsync", dir, errno);
    return {};
}

}  // namespace qm
