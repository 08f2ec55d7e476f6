#pragma once
// Generated replies for the benchmarks, shaped like the sandbox's: a
// projects listing of any size, a whoami and a project detail.
#include <cstddef>
#include <string>

namespace qm::bench {

// The listing's two shapes: records with a fraction and a short list
// (many small values: the tree costs most), and records of texts and an
// id only.
enum class ListingShape { numbers, plain };

// One project record (about 228 bytes; 187 plain), members sorted as
// servers often send them: a name the JSON output escapes, a URL, a date,
// and unless plain a short list and a fraction.
inline void appendProject(std::string& out, size_t id, ListingShape shape = ListingShape::numbers) {
    std::string n = std::to_string(id);
    out += R"({"created_at":"2024-03-01T12:00:00Z","id":)";
    out += n;
    out += R"(,"name":")";
    // Now and then a name that is not ASCII.
    out += id % 8 == 0 ? "Zürich " : "Project ";
    out += n;
    out += R"( <beta> & co ltd","repo_url":"https://git.example.com/teams/platform/project-)";
    out += n;
    if (shape == ListingShape::plain) {
        out += R"(-service.git","slug":"project-)";
        out += n;
        out += R"(-pay"})";
        return;
    }
    out += R"(-service.git","score":0.)";
    out += std::to_string(id % 900 + 100);
    out += R"(,"slug":"project-)";
    out += n;
    out += R"(-pay","tags":["a","b",)";
    out += std::to_string(id % 100);
    out += "]}";
}

// {"data":[...]} with `projects` records: 250,000 make about 57 MB (47 MB plain).
inline std::string projectsReply(size_t projects, ListingShape shape = ListingShape::numbers) {
    std::string out;
    out.reserve(projects * 232 + 16);
    out += R"({"data":[)";
    for (size_t i = 0; i < projects; ++i) {
        if (i) out += ',';
        appendProject(out, 100000 + i, shape);
    }
    out += "]}\n";
    return out;
}

inline std::string whoamiReply() {
    return R"({"data":{"account_id":1,"account_name":"Acme Corporation","deploy_env_scope":"*",)"
           R"("key_id":17,"kind":"user","role":"deployer"}})"
           "\n";
}

// A project with its environments and a page of releases: about 5 KB.
inline std::string projectDetailReply() {
    std::string out = R"({"data":{"created_at":"2024-03-01T12:00:00Z","environments":[)";
    const char* envs[] = {"dev", "staging", "canary", "production"};
    for (int i = 0; i < 4; ++i) {
        if (i) out += ',';
        out += R"({"id":)" + std::to_string(10 + i) + R"(,"is_production":)" + (i == 3 ? "true" : "false") +
               R"(,"name":")" + envs[i] + R"(","project_id":7,"slug":")" + envs[i] + "\"}";
    }
    out += R"(],"id":7,"name":"Payments","releases":[)";
    for (int i = 0; i < 20; ++i) {
        if (i) out += ',';
        out +=
            R"({"channel":"stable","commit_message":"Fix the rounding of invoice totals \u0026 tidy the <table> markup (#)" +
            std::to_string(1200 + i) +
            R"x()","commit_sha":"3f9c2a1b7d4e5f60718293a4b5c6d7e8f9012345","created_at":"2024-05-)x" +
            std::to_string(10 + i) + R"(T08:30:00Z","created_by":"dana@example.com","id":)" + std::to_string(900 - i) +
            R"(,"version":"v1.)" + std::to_string(40 - i) + ".0\"}";
    }
    out += R"(],"repo_url":"https://git.example.com/teams/platform/payments.git","slug":"payments"}})";
    out += "\n";
    return out;
}

}  // namespace qm::bench
