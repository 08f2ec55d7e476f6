// Writes the generated replies the bench runner serves: projects.json (the
// listing with the given number of projects), whoami.json, project.json.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "documents.hpp"

namespace {
bool save(const std::string& dir, const char* name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_docgen DIR PROJECTS\n");
        return 2;
    }
    std::string dir = argv[1];
    size_t projects = std::strtoull(argv[2], nullptr, 10);
    if (!save(dir, "projects.json", qm::bench::projectsReply(projects)) ||
        !save(dir, "whoami.json", qm::bench::whoamiReply()) ||
        !save(dir, "project.json", qm::bench::projectDetailReply())) {
        std::perror("bench_docgen");
        return 1;
    }
    return 0;
}
