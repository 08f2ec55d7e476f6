// The exchange with the server as the user sees it: the three listings in
// text and JSON, the headers that go out, error texts for failing statuses,
// replies that are not what they should be, and the transport's own failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace qmtest {
namespace {

// Compared byte for byte with stderr, so the dash, the closing newline and the wording are all
// pinned.
const std::string kNoKey = "error: no API key — set QUILLMAST_API_KEY, pass --api-key, or run: quillmast login\n";

// GoogleTest builds a new fixture for each TEST_F, so no test sees another's requests or home
// directory. Tests that loop over a table mostly start their own FakeServer per row instead,
// because the request log and the registered replies must start empty for each row.
class SpineHttp : public ::testing::Test {
protected:
    // Shared by all runs within one test; its connection and request counts therefore add up over
    // those runs.
    FakeServer server;
    TempHome sb;

    // Runs quillmast against `server` with the key "k" (global flags last,
    // which must not matter).
    RunResult q(std::vector<std::string> args, const EnvChanges& env = {}) {
        // `args` is a by-value copy, so appending leaves the caller's list alone. {"status", "5",
        // "--wait"} becomes status 5 --wait --server <url> --api-key k.
        args.insert(args.end(), {"--server", server.url(), "--api-key", "k"});
        return sb.run(args, env);
    }
};

// Wraps `inner` in `depth` arrays: nested(2, "1") gives [[1]], and an empty `inner` gives bare
// brackets. When the result sits inside an object, that object is one more level, so nested(127,
// "") there reaches 128.
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    // The socket is bound but never put into the listening state, and it is closed before
    // returning, so a later connect to the port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation matters here: it leaves sin_port at 0, which asks the kernel to choose a
    // free port at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer size and overwrites it, so it has to be a variable that
    // holds the full size beforehand.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel reports the port in network byte order; without the conversion a little-endian
    // machine would return the two bytes swapped.
    return ntohs(a.sin_port);
}

// One run of a listing command: `body` is what the server answers, `out` the exact stdout, `json`
// adds the --json flag, and `name` only labels failures.
struct ListingCase {
    const char* name;
    std::string command, body;
    bool json;
    std::string out;
};

// The rows pin the column rules. A project slug is padded to 24 characters and an id to 5, counted
// in characters and not bytes: "café" gets 20 spaces of padding although it takes five bytes.
// Longer values are not cut, so id 123456 simply pushes the name right. Numbers are rounded half
// to even, 2.5 giving 2, and a "behind" of 0.4 rounds to 0 and prints no suffix. The text "0" is
// dropped likewise, but "00" is shown. JSON mode sorts the members, escapes <, > and &, and
// rewrites numbers, 1E3 as 1000.
TEST_F(SpineHttp, Listings) {
    // clang-format off
    const std::vector<ListingCase> cases = {
        {"whoami", "whoami",
         R"({"data":{"account_id":42,"kind":"deploy","role":"admin","deploy_env_scope":"staging,prod","x":1}})", false,
         "account 42 · deploy key · role admin · envs staging,prod\n"},
        {"whoami empty", "whoami", R"({"data":{}})", false, "account  ·  key · role  · envs \n"},
        {"whoami other kinds", "whoami",
         R"({"data":{"account_id":"acc-7","kind":5,"role":null,"deploy_env_scope":["a"]}})", false,
         "account acc-7 ·  key · role  · envs \n"},
        {"whoami id half to even", "whoami", R"({"data":{"account_id":2.5}})", false, "account 2 ·  key · role  · envs \n"},
        {"whoami big id", "whoami", R"({"data":{"account_id":1e20}})", false,
         "account 100000000000000000000 ·  key · role  · envs \n"},
        {"projects", "projects",
         R"({"data":[{"slug":"web","id":3,"name":"Web"},)"
         R"({"slug":"a-very-long-project-slug-here","id":"p-12","name":"Long"},)"
         R"({"slug":"café","id":123456,"name":"Ünï"},{}]})",
         false,
         "web                      #3     Web\n"
         "a-very-long-project-slug-here #p-12  Long\n"
         "café                     #123456 Ünï\n"
         "                         #      \n"},
        {"projects empty", "projects", R"({"data":[]})", false, ""},
        {"projects not a list", "projects", R"({"data":{"slug":"web"}})", false, ""},
        {"projects no data", "projects", "{}", false, ""},
        // The envelope and 127 arrays: the nesting limit exactly.
        {"projects deep but allowed", "projects", R"({"data":[],"deep":)" + nested(127, "") + "}", false, ""},
        {"whats-deployed", "whats-deployed",
         R"({"data":[{"project_id":1,"environment_id":2,"version":"v1","behind":0},)"
         R"({"project_id":1,"environment_id":2,"version":"v1","behind":"0"},)"
         R"({"project_id":1,"environment_id":2,"version":"v1"},)"
         R"({"project_id":1,"environment_id":2,"version":"v1","behind":0.4},)"
         R"({"project_id":"10","environment_id":20,"version":"v2","behind":"00"},)"
         R"({"project_id":1,"environment_id":3,"version":"v3","behind":2},)"
         R"({"project_id":1,"environment_id":3,"version":"v3","behind":2.5},)"
         R"({"behind":null}]})",
         false,
         "project #1     env #2     v1\n"
         "project #1     env #2     v1\n"
         "project #1     env #2     v1\n"
         "project #1     env #2     v1\n"
         "project #10    env #20    v2  (00 behind)\n"
         "project #1     env #3     v3  (2 behind)\n"
         "project #1     env #3     v3  (2 behind)\n"
         "project #      env #      \n"},
        {"whats-deployed not a list", "whats-deployed", R"({"data":"x"})", false, ""},
        // JSON mode: the "data" member in the normal indented form.
        {"whoami json", "whoami",
         R"({"error":"ignored","data":{"z":1,"a":"<b>&","n":7.0,"s":0.0000001,"big":1e21,"neg":-0,"arr":[],)"
         R"("obj":{},"nested":{"k":[1,{"x":null}]},"u":"\u2028é\/","t":true,"e":1E3}})",
         true,
         "{\n"
         "  \"a\": \"\\u003cb\\u003e\\u0026\",\n"
         "  \"arr\": [],\n"
         "  \"big\": 1e+21,\n"
         "  \"e\": 1000,\n"
         "  \"n\": 7,\n"
         "  \"neg\": -0,\n"
         "  \"nested\": {\n"
         "    \"k\": [\n"
         "      1,\n"
         "      {\n"
         "        \"x\": null\n"
         "      }\n"
         "    ]\n"
         "  },\n"
         "  \"obj\": {},\n"
         "  \"s\": 1e-7,\n"
         "  \"t\": true,\n"
         "  \"u\": \"\\u2028é/\",\n"
         "  \"z\": 1\n"
         "}\n"},
        {"whoami json no data", "whoami", R"({"other":1})", true, "null\n"},
        {"whoami json data not an object", "whoami", R"({"data":[1,"two"]})", true, "[\n  1,\n  \"two\"\n]\n"},
        {"projects json", "projects", R"({"data":[{"slug":"web","id":3}]})", true,
         "[\n  {\n    \"id\": 3,\n    \"slug\": \"web\"\n  }\n]\n"},
        {"projects json empty", "projects", R"({"data":[]})", true, "[]\n"},
        {"whats-deployed json", "whats-deployed", R"({"data":{"x":false}})", true, "{\n  \"x\": false\n}\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A server per row lets the check below demand exactly one request, and lets rows with the
        // same path give different bodies.
        FakeServer s;
        s.on("GET", "/api/v1/" + c.command, json(200, c.body));
        std::vector<std::string> args{c.command, "--server", s.url(), "--api-key", "key-1"};
        // Appended last, so the switch has to be recognised after the command as well.
        if (c.json) args.push_back("--json");
        RunResult r = sb.run(args);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        auto reqs = s.requests();
        // ASSERT and not EXPECT: with an empty log the reqs[0] lines below would read past the end
        // of the vector. A failure here ends the whole test, not just this row.
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].method, "GET") << c.name;
        EXPECT_EQ(reqs[0].target, "/api/v1/" + c.command) << c.name;
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer key-1") << c.name;
        // The header is expected although a GET carries no body, which the empty-body check below
        // confirms.
        EXPECT_EQ(reqs[0].header("content-type"), "application/json") << c.name;
        // A substring search, because the client may offer further encodings beside gzip.
        EXPECT_NE(reqs[0].header("accept-encoding").find("gzip"), std::string::npos) << c.name;
        EXPECT_EQ(reqs[0].body, "") << c.name;
        EXPECT_FALSE(reqs[0].has("cookie")) << c.name;
    }
}

// Builds the JSON and the expected text side by side, one row per turn, so the compressed reply
// has to come back complete and in order. For i = 7 the row is "p7", 22 spaces, " #7", 4 spaces, "
// Project".
TEST_F(SpineHttp, GzipReplyIsDecompressed) {
    std::string list = R"({"data":[)";
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string id = std::to_string(i), slug = "p" + id;
        if (i) list += ',';
        list += R"({"slug":")" + slug + R"(","id":)" + id + R"(,"name":"Project"})";
        expected += slug;
        // The subtraction is unsigned and would wrap for a slug over 24 characters; the longest
        // here is "p299", so at least 20 spaces are added.
        expected.append(24 - slug.size(), ' ');
        expected += " #" + id;
        // Ids go up to 299, three digits, so this stays between 2 and 4 spaces. Raising the loop
        // count past 100000 would wrap it.
        expected.append(5 - id.size(), ' ');
        expected += " Project\n";
    }
    list += "]}";
    Reply r = json(200, list);
    r.gzip = true;
    server.on("GET", "/api/v1/projects", r);
    RunResult res = q({"projects"});
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, expected);
    // Guards the index on the next line.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].header("accept-encoding").find("gzip"), std::string::npos);
}

// Calls sb.run directly, since q() would supply a key. The rows cover the JSON switch, a command
// with an argument, and an --api-key flag given an empty value, which counts as no key.
TEST_F(SpineHttp, MissingKeyStopsBeforeAnyRequest) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"whoami"},
                                                                                      {"projects"},
                                                                                      {"whats-deployed"},
                                                                                      {"--json", "whoami"},
                                                                                      {"project", "web"},
                                                                                      {"whoami", "--api-key", ""}}) {
        // Joins the arguments into one label, so a failure shows which command line it came from.
        std::string what;
        for (const auto& a : args) what += a + " ";
        // The address is a live one, so a request sent in spite of the missing key would show up
        // in the connection count at the end.
        RunResult r = sb.run(args, {{"QUILLMAST_SERVER", server.url()}});
        EXPECT_EQ(r.exitCode, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, kNoKey) << what;
    }
    // Whatever the server text holds.
    RunResult r = sb.run({"whoami", "--server", "http://[::1"});
    // The same broken URL gives a parse error in TransportFailures, where a key is passed. Getting
    // the key message here proves that the key is checked before the server text is parsed.
    EXPECT_EQ(r.err, kNoKey);
    // Counts connections rather than requests, so that merely connecting without sending anything
    // would fail too.
    EXPECT_EQ(server.connections(), 0);
}

// The rows fix how the detail text is chosen. A string "error" member is printed as it is, spaces
// and line breaks included, even when empty. Another non-null value is printed as compact JSON
// with sorted members, so {"message":…,"code":3} comes out with "code" first. If the member is
// null or absent, or the body does not parse as a JSON object, the whole body is printed with the
// white space around it trimmed, Unicode spaces included. The number 1e400 does not fit a double,
// so that body counts as unparseable and appears raw.
TEST_F(SpineHttp, ErrorStatusMessages) {
    struct Case {
        int status;
        std::string body, detail;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {404, R"({"error":"not found"})", "not found"},
        {401, R"({"error":"  spaced\tout  "})", "  spaced\tout  "},
        {400, R"({"error":""})", ""},
        {403, R"({"error":"line one\nline two"})", "line one\nline two"},
        {422, R"({"error":{"message":"bad <thing>","code":3}})", R"({"code":3,"message":"bad \u003cthing\u003e"})"},
        {400, R"({"error":7})", "7"},
        {409, R"({"error":true})", "true"},
        {400, R"({"error":[1,"x",null]})", R"([1,"x",null])"},
        {500, R"({"error":null})", R"({"error":null})"},
        {500, "  \n{\"message\":\"no error member\"}\n", R"({"message":"no error member"})"},
        {400, "", ""},
        {400, " \r\n\t ", ""},
        {502, "\n<html>\n<body>Bad gateway</body>\n</html>\n\n", "<html>\n<body>Bad gateway</body>\n</html>"},
        {503, "\u00a0\u2003 unicode spaces trimmed \u3000\u2029", "unicode spaces trimmed"},
        {500, R"({"error":1e400})", R"({"error":1e400})"},
        {418, "[\"error\"]", "[\"error\"]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeServer s;
        s.on("GET", "/api/v1/whoami", json(c.status, c.body));
        RunResult r = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        // For the first row this gives "error: GET /api/v1/whoami → 404: not found". An empty
        // detail still leaves the colon and one space before the newline.
        std::string want = "error: GET /api/v1/whoami → " + std::to_string(c.status) + ": " + c.detail + "\n";
        EXPECT_EQ(r.exitCode, 2) << c.body;
        EXPECT_EQ(r.out, "") << c.body;
        EXPECT_EQ(r.err, want) << c.body;
    }
}

// For statuses below 400 the body must be one JSON object with nothing after it. Valid JSON of
// another type, such as null, [] or 42, gets the same message as broken JSON, and so does a number
// beyond the range of a double. The 20000-level bodies would strain the stack of a parser that
// recursed without a limit; they must end in the ordinary error instead.
TEST_F(SpineHttp, UnparseableReplies) {
    struct Case {
        int status;
        std::string body;
        // The default initialiser lets most rows leave this out; it is then empty and adds nothing
        // to the message.
        std::string why{};  // the limit the reply breaks, named after the path
    };
    // clang-format off
    const std::vector<Case> cases = {
        {200, ""},
        {204, ""},
        {304, ""},
        {200, "null"},
        {200, "[]"},
        {200, "42"},
        {200, "\"text\""},
        {200, "true"},
        {201, "<html><body>hello</body></html>"},
        {200, "{\"data\":{}} trailing"},
        {200, "{\"data\":{}}{}"},
        {200, "{\"data\":"},
        {200, "{\"data\":{\"account_id\":1e400}}"},
        {200, "{\"data\":{\"account_id\":-1e400}}"},
        {200, "{\"data\":" + nested(20000, "") + "}", ": nested deeper than 128 levels"},
        {200, "{\"data\":" + nested(20000, "{\"a\":1}") + "}", ": nested deeper than 128 levels"},
        {200, std::string(20000, '['), ": nested deeper than 128 levels"},
        {302, "<html>moved, but where?</html>"},  // a redirect without Location is the reply
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeServer s;
        s.on("GET", "/api/v1/whoami", json(c.status, c.body));
        RunResult r = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        // Only the first 60 characters are printed, since some bodies hold tens of thousands of
        // brackets. substr from 0 is valid for an empty body too.
        EXPECT_EQ(r.exitCode, 2) << c.status << " " << c.body.substr(0, 60);
        EXPECT_EQ(r.out, "") << c.status << " " << c.body.substr(0, 60);
        // `why` follows the path directly, which is why its text begins with a colon:
        // "…/api/v1/whoami: nested deeper than 128 levels".
        EXPECT_EQ(r.err, "error: unparseable response from /api/v1/whoami" + c.why + "\n")
            << c.status << " " << c.body.substr(0, 60);
    }
}

// A connection lost while the body is read is no transport error: what
// arrived is the body.
TEST_F(SpineHttp, CutBodyIsWhatArrived) {
    // Each `raw` announces more than it delivers: a Content-Length of 200 with a few bytes behind
    // it, or a chunked body without its final zero chunk. The fragment is then treated like any
    // complete body. With status 500 the broken JSON is shown trimmed, with 200 it is unparseable,
    // and the chunk "busy " is shown as "busy".
    struct Case {
        std::string raw, err;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 200\r\n\r\n {\"error\":\"cut sh",
         "error: GET /api/v1/whoami → 500: {\"error\":\"cut sh\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"data\":{\"account_id\":1}",
         "error: unparseable response from /api/v1/whoami\n"},
        {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbusy \r\n",
         "error: GET /api/v1/whoami → 503: busy\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeServer s;
        Reply r;
        r.raw = c.raw;
        s.on("GET", "/api/v1/whoami", r);
        RunResult res = sb.run({"whoami", "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(res.exitCode, 2) << c.raw;
        EXPECT_EQ(res.out, "") << c.raw;
        // The expected texts have the form used for HTTP replies, not the `error: Get "…"` form of
        // a failed transport.
        EXPECT_EQ(res.err, c.err) << c.raw;
    }
}

// The body is a good listing, so it is printed and the run succeeds in spite of the 302. The
// counterpart with an HTML body is in UnparseableReplies.
TEST_F(SpineHttp, RedirectWithoutLocationIsTheReply) {
    server.on("GET", "/api/v1/projects", json(302, R"({"data":[{"slug":"web","id":1,"name":"W"}]})"));
    RunResult r = q({"projects"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "web                      #1     W\n");
    // A second request would mean that the client had tried to follow or repeat the redirect.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Replies of the wrong shape end with exit 2 and a message, never a crash.
TEST_F(SpineHttp, MalformedReplies) {
    // These bodies are all valid JSON objects, so they pass the envelope check and fail only on
    // the type of "data" or of its elements. The commands differ here: {} is an error for whoami,
    // while projects takes a missing list as an empty one, as a row of Listings shows.
    struct Case {
        std::string command, body;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"whoami", R"({"data":[]})"},
        {"whoami", R"({"data":"me"})"},
        {"whoami", R"({"data":5})"},
        {"whoami", R"({"data":null})"},
        {"whoami", R"({})"},
        {"projects", R"({"data":[1,2]})"},
        {"projects", R"({"data":[{"slug":"ok","id":1},"not an object"]})"},
        {"projects", R"({"data":[null]})"},
        {"projects", R"({"data":[[{"slug":"x"}]]})"},
        {"whats-deployed", R"({"data":["v1"]})"},
        {"whats-deployed", R"({"data":[{"version":"v1"},true]})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeServer s;
        s.on("GET", "/api/v1/" + c.command, json(200, c.body));
        RunResult r = sb.run({c.command, "--server", s.url(), "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2) << c.command << " " << c.body;
        // regex_match must cover all of stderr, and [^\n]+ cannot cross a line break, so this
        // demands exactly one line while leaving its wording open.
        EXPECT_TRUE(std::regex_match(r.err, std::regex("error: [^\n]+\n")))
            << c.command << " " << c.body << ": " << r.err;
        // Stdout is checked for whoami alone: a list can have valid rows ahead of the bad one, and
        // those may already have been written.
        if (c.command == "whoami") {
            EXPECT_EQ(r.out, "") << c.body;
        }
    }
}

// A header value with a control character is refused before anything is
// sent; the message names the header and never shows the key. A tab is fine.
TEST_F(SpineHttp, ApiKeyWithControlCharacters) {
    // A \x escape swallows every hex digit after it, so the character that follows must not be
    // one. The "r" and "s" after \x01 and \x1b are fine; an "a" would become part of the escape.
    const std::vector<std::string> keys = {"sekrit\nX-Injected: 1", "sekrit\r", "sek\x01rit", "sekrit\x7f",
                                           "\x1bsekrit"};
    for (size_t i = 0; i < keys.size(); ++i) {
        RunResult r = sb.run({"whoami", "--server", server.url(), "--api-key", keys[i]});
        EXPECT_EQ(r.exitCode, 2) << "key #" << i;
        EXPECT_EQ(r.out, "") << "key #" << i;
        EXPECT_NE(r.err.find("Authorization"), std::string::npos) << r.err;
        // Searches for "sek" and not the full word, because one key has its control character
        // right after those three letters. Every key in the table contains this piece.
        EXPECT_EQ(r.err.find("sek"), std::string::npos) << "the key is shown: " << r.err;
        EXPECT_EQ(r.err.find("Injected"), std::string::npos) << "the key is shown: " << r.err;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The reason after the colon is left open.
        EXPECT_EQ(r.err.rfind("error: Get \"" + server.url() + "/api/v1/whoami\": ", 0), 0u) << r.err;
    }
    // Checked once after the loop: the count covers all five runs.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(server.requests().empty());

    // Registered only now, on the same server, so the single request counted below also shows that
    // the refused keys sent nothing.
    server.on("GET", "/api/v1/whoami", json(200, R"({"data":{}})"));
    RunResult r = sb.run({"whoami", "--server", server.url(), "--api-key", "with\ttab"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer with\ttab");
}

// A URL that cannot be parsed is reported with "parse", the other failures with "Get", and each
// message quotes the full URL with the API path appended.
TEST_F(SpineHttp, TransportFailures) {
    // Kept in a variable because the same port must appear both in the --server argument and in
    // the expected message.
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::string server, pattern;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {refused, "error: Get \"" + refused + "/api/v1/whoami\": [^\n]+\n"},
        {"http://[::1", R"(error: parse "http://\[::1/api/v1/whoami": [^\n]+\n)"},
        {"file:///etc", "error: Get \"file:///etc/api/v1/whoami\": [^\n]+\n"},
        {"ftp://127.0.0.1:" + std::to_string(server.port()),
         "error: Get \"ftp://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/whoami\": [^\n]+\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        RunResult r = sb.run({"whoami", "--server", c.server, "--api-key", "k"});
        EXPECT_EQ(r.exitCode, 2) << c.server;
        EXPECT_EQ(r.out, "") << c.server;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.pattern))) << c.server << ": " << r.err;
    }
    // The ftp row uses the port of the live fixture server, so an attempt to connect would be
    // counted here.
    EXPECT_EQ(server.connections(), 0) << "an ftp URL must not be contacted";
}

// Requests of one run share one connection, and cookies are never sent back.
TEST_F(SpineHttp, OneConnectionForTheRequestsOfARun) {
    // `project web` needs two requests: the list turns the slug "web" into id 7, and the second
    // request then asks for /projects/7.
    Reply list = json(200, R"({"data":[{"slug":"web","id":7,"name":"Web"}]})");
    // Set on the first reply, so that the second request is one that could carry the cookie back.
    list.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    server.on("GET", "/api/v1/projects", list);
    server.on(
        "GET", "/api/v1/projects/7",
        json(200, R"({"data":{"id":7,"slug":"web","name":"Web","repo_url":"r","environments":[],"releases":[]}})"));
    RunResult r = q({"project", "web"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    // Both entries are indexed below, so the test has to stop here if one is missing.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/api/v1/projects/7");
    EXPECT_EQ(server.connections(), 1);
    // Connections are numbered from 1; the same number on both requests shows that the second went
    // over the first one's connection.
    EXPECT_EQ(reqs[0].connection, 1);
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_FALSE(reqs[1].has("cookie"));
}

// Two replies are registered for one path, and the test relies on their being served in that
// order: the first poll sees "running", the second "succeeded", which ends the wait.
TEST_F(SpineHttp, PollsReuseTheConnection) {
    server.on("GET", "/api/v1/deployments/5", json(200, R"({"data":{"id":5,"state":"running"}})"));
    server.on("GET", "/api/v1/deployments/5", json(200, R"({"data":{"id":5,"state":"succeeded"}})"));
    RunResult r = q({"status", "5", "--wait"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    // Exactly two: polling must go on after "running" and stop at "succeeded".
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(reqs[1].connection, 1);
}

// A reader that goes away early ends the run quietly, by SIGPIPE.
TEST_F(SpineHttp, ClosedStdoutPipe) {
    // Each text row takes at least 66 bytes, so 40000 rows come to more than 2.6 MB, far beyond
    // what a pipe buffers. The program is therefore still writing when the reader goes away; a
    // short list could fit in the buffer and end normally.
    std::string list = R"({"data":[)";
    for (int i = 0; i < 40000; ++i)
        list += (i ? "," : "") + std::string(R"({"slug":"project-)") + std::to_string(i) + R"(","id":)" +
                std::to_string(i) + R"(,"name":"A project with a fairly long name"})";
    list += "]}";
    server.on("GET", "/api/v1/projects", json(200, list));
    // Text and JSON output are both tried, against the same registered reply.
    for (bool jsonMode : {false, true}) {
        RunOptions opts;
        opts.args = {"projects", "--server", server.url(), "--api-key", "k"};
        if (jsonMode) opts.args.push_back("--json");
        opts.closeStdoutAfter = 1;
        RunResult r = sb.run(opts);
        // 128 plus the signal number is the shell's convention for death by a signal, 141 here as
        // SIGPIPE is 13. Ignoring the signal and reporting a write error would end with another
        // code and a message.
        EXPECT_EQ(r.exitCode, 128 + SIGPIPE) << "json=" << jsonMode;
        EXPECT_EQ(r.err, "") << "json=" << jsonMode;
    }
}

}  // namespace
}  // namespace qmtest
