#pragma once
// Files and descriptors: an owning descriptor, whole reads and writes that
// retry interrupted and short calls, directories made with their parents,
// and the atomic replacement of a file.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace qm {

// Owns one open descriptor and closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the close(2) result (0, or -1 with errno set).
    int reset();

private:
    int fd_ = -1;
};

// Opens standard input, output and error on /dev/null where they are
// closed, so that no file or socket the run opens lands on descriptor 0, 1
// or 2 and receives the program's messages. Called first thing in main.
void occupyStandardDescriptors();

// Writes all of `data`; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data);
// Appends everything up to end of file to `out`; 0, or the errno of the
// read that failed (what was read before it stays in `out`).
int readAll(int fd, std::string& out);
// The whole content of the regular file at `path` when it holds at most
// `maxBytes`; false for anything else: missing, unreadable, larger, or not a
// regular file at all. A FIFO or a device is never read: it is opened
// without blocking and refused by fstat, so a FIFO without a writer cannot
// hang the run and /dev/zero cannot fill the memory.
bool readFile(const std::string& path, size_t maxBytes, std::string& out);

// The error text of a failed system call on `path`: "open /x: permission denied".
std::unexpected<Error> osError(std::string_view op, std::string_view path, int err);

// Creates `dir` and every missing parent with mode 0700.
Status makeDirs(const std::string& dir);

// The directory part of `path`: "." when it has none.
std::string dirOf(const std::string& path);

// Lexically cleaned path of the joined non-empty elements.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Replaces the file at `path` with `content` so that it holds either the old
// or the new content whatever fails: a private temporary file (mode 0600)
// beside the target, written and synced, is renamed over it, and the
// directory is synced. A symbolic link at `path` is followed to its final
// target, which stays linked. Errors name `path`, never the temporary file.
Status replaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace qm
