#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
    // A reader that goes away (quillmast projects | head -1) must not end
    // the run or change its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return qm::run(args);
}
