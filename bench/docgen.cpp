// Writes the generated replies the bench runner serves: projects.json (the
// listing with the given number of projects), whoami.json, project.json,
// and the hostile replies, each served under a path prefix of its own that
// routes.tsv lists (path, status, file). QM_BENCH_DOC=plain makes the
// listing's records without their fraction and short list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// {"data":[0,0,...]} with `n` zeros.
std::string zeros(size_t n) {
    std::string out = R"({"data":[)";
    out.reserve(n * 2 + 16);
    for (size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]}";
}

// {"data":[[[...[0,0,...]...]]]}: `depth` arrays deep, `n` zeros in the innermost.
std::string nested(size_t depth, size_t n) {
    std::string out = R"({"data":)" + std::string(depth, '[') + "0";
    for (size_t i = 1; i < n; ++i) out += ",0";
    return out + std::string(depth, ']') + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_docgen DIR PROJECTS\n");
        return 2;
    }
    std::string dir = argv[1];
    size_t projects = std::strtoull(argv[2], nullptr, 10);
    const char* doc = std::getenv("QM_BENCH_DOC");
    auto shape = doc && std::strcmp(doc, "plain") == 0 ? qm::bench::ListingShape::plain
                                                       : qm::bench::ListingShape::numbers;
    // The texts of tens of megabytes are what these replies are for.
    // NOLINTBEGIN(bugprone-string-constructor)
    if (!save(dir, "projects.json", qm::bench::projectsReply(projects, shape)) ||
        !save(dir, "whoami.json", qm::bench::whoamiReply()) ||
        !save(dir, "project.json", qm::bench::projectDetailReply()) ||
        // 20 million tiny values: over the limit of values in one reply.
        !save(dir, "tiny-over.json", zeros(20'000'000)) ||
        // 16 million: just within it.
        !save(dir, "tiny-max.json", zeros(16'000'000)) ||
        // 2 MB: a million zeros inside arrays nested 9,999 deep (10,000 with
        // the envelope, the most the first reader allowed).
        !save(dir, "deep.json", nested(9'999, 1'000'000)) ||
        // A 100 MB text of "<", which JSON output writes six times as long.
        !save(dir, "long-text.json", R"({"data":{"t":")" + std::string(100'000'000, '<') + "\"}}") ||
        // A 401 whose "error" detail is 100 MB of "<" in an array.
        !save(dir, "error-detail.json", R"({"error":[")" + std::string(100'000'000, '<') + "\"]}") ||
        // A project list and a project detail with an 80 MB description.
        !save(dir, "one-project.json", R"({"data":[{"id":7,"slug":"p","name":"P"}]})") ||
        !save(dir, "big-detail.json",
              R"({"data":{"description":")" + std::string(80'000'000, 'd') +
                  R"(","environments":[],"id":7,"releases":[],"slug":"p"}})") ||
        !save(dir, "routes.tsv",
              "/tiny-over/api/v1/whoami\t200\ttiny-over.json\n"
              "/tiny-max/api/v1/whoami\t200\ttiny-max.json\n"
              "/deep/api/v1/whoami\t200\tdeep.json\n"
              "/long-text/api/v1/whoami\t200\tlong-text.json\n"
              "/error-detail/api/v1/whoami\t401\terror-detail.json\n"
              "/detail/api/v1/projects\t200\tone-project.json\n"
              "/detail/api/v1/projects/7\t200\tbig-detail.json\n")) {
        std::perror("bench_docgen");
        return 1;
    }
    // NOLINTEND(bugprone-string-constructor)
    return 0;
}
