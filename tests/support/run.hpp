#pragma once
// Running the built quillmast (and helper programs) as child processes with a
// controlled environment, and a throwaway HOME for each test.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qmtest {

struct RunResult {
    int exitCode;     // the exit status; 128 + signal number when a signal ended the child
    std::string out;  // everything written to stdout (and stderr, with mergeStderr)
    std::string err;
    size_t outBytes = 0;  // everything written to each stream, also past RunOptions::keepBytes
    size_t errBytes = 0;
    bool signalled = false;  // RunOptions::signal was sent
};

// Environment changes: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
    std::vector<std::string> args;  // arguments after the program name
    EnvChanges env;
    std::string cwd;              // "" = the temporary home
    int timeoutSec = 120;         // then the child is killed and the test fails
    bool mergeStderr = false;     // stderr shares stdout's pipe, so `out` shows the order of both
    long closeStdoutAfter = -1;   // >= 0: close our end of stdout's pipe after that many bytes
    long fileSizeLimit = -1;      // >= 0: the child's RLIMIT_FSIZE in bytes, with SIGXFSZ
                              // ignored, so a longer write fails (EFBIG) as on a full disk
    long memoryLimit = -1;  // >= 0: the child's RLIMIT_AS (address space) in bytes
    long stackLimit = -1;  // >= 0: the child's RLIMIT_STACK in bytes
    long keepBytes = -1;  // >= 0: keep only the first bytes of each stream (all are counted)
    bool closedStdio = false;  // start the child with descriptors 0, 1 and 2 closed (`<&- >&- 2>&-`):
                               // nothing is captured, only the exit status
    std::string stdinPath = "/dev/null";  // the file the child reads as standard input
    // > 0: send this signal to the child once `signalWhen` (asked every
    // 20 ms while the child runs) first holds; the child may then die of it.
    int signal = 0;
    std::function<bool()> signalWhen;
};

// Runs `argv` (argv[0] found along PATH=/usr/bin:/bin unless it holds a "/")
// with only PATH=/usr/bin:/bin plus `env`, stdin /dev/null.
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& cwd = "",
                     int timeoutSec = 120);

// A fresh temporary HOME for one test, removed afterwards, and the way to
// run the built quillmast in it.
class TempHome {
public:
    TempHome() = default;

    std::string home() const;  // absolute, symlinks resolved
    std::string path(const std::string& relPath) const;  // home() + "/" + relPath

    // Runs the built quillmast (QM_BINARY) with a minimal environment:
    // HOME=home(), PATH=/usr/bin:/bin, plus `env` (std::nullopt removes a
    // variable). Working directory `cwd` (default home()). stdin is /dev/null.
    // Kills the child after `timeoutSec` and fails the test.
    RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {}, const std::string& cwd = "",
                  int timeoutSec = 120) const;
    RunResult run(const RunOptions& opts) const;

    std::string readFile(const std::string& relPath) const;  // relative to home(); fails the test when missing
    void writeFile(const std::string& relPath, const std::string& content) const;  // creates parents
    bool exists(const std::string& relPath) const;
    // Permission bits (e.g. 0600) of a file or directory below home(); -1 when missing.
    int mode(const std::string& relPath) const;

private:
    TempDir dir_;
};

}  // namespace qmtest
