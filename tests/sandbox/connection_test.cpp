// The HTTP layer without sockets: raw bytes into a connection, reply bytes
// out. Limits, lengths, codings, pipelining, deadlines.
#include <gtest/gtest.h>

#include <zlib.h>

#include "json/json.hpp"
#include "sandbox/http/connection.hpp"
#include "sandbox/http/gzip.hpp"

namespace sandbox::http {
namespace {

// Echoes what arrived: "METHOD PATH QUERY BODYSIZE:BODY".
Response echo(const Request& req) {
    Response res;
    res.contentType = "text/plain";
    res.body = req.method + " " + req.path + " " + req.query + " " + std::to_string(req.body.size()) + ":" +
               req.body.substr(0, 40);
    return res;
}

// Bytes from the client, and the turn the server gives a connection whose
// request waits, here at once.
void give(Connection& c, std::string_view bytes, int64_t now) {
    c.received(bytes, now);
    if (c.pending().empty() && c.waiting()) c.resume(now);
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

class ConnectionTest : public ::testing::Test {
protected:
    // Feeds `bytes` in pieces of `piece` bytes; returns the bytes it sent.
    std::string feed(const std::string& bytes, size_t piece = 0) {
        if (piece == 0) piece = bytes.empty() ? 1 : bytes.size();
        for (size_t i = 0; i < bytes.size(); i += piece) {
            give(conn, std::string_view(bytes).substr(i, piece), now);
        }
        return drain();
    }
    // Sends what is pending and, as the server does in turns, reads the
    // requests that wait behind it.
    std::string drain() {
        std::string out;
        while (true) {
            if (!conn.pending().empty()) {
                out += conn.pending();
                conn.sent(conn.pending().size(), now);
            } else if (conn.waiting()) {
                conn.resume(now);
            } else {
                return out;
            }
        }
    }
    // The replies in `out`, in order.
    static std::vector<Reply> replies(std::string out) {
        std::vector<Reply> list;
        while (!out.empty()) {
            Reply r;
            size_t end = out.find("\r\n\r\n");
            if (end == std::string::npos) break;
            r.head = out.substr(0, end + 4);
            r.status = std::stoi(out.substr(9, 3));
            out.erase(0, end + 4);
            size_t cl = r.head.find("Content-Length: ");
            size_t n = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
            r.body = out.substr(0, n);
            out.erase(0, n);
            list.push_back(r);
        }
        return list;
    }

    Limits limits;
    Handler handler = echo;
    std::vector<std::string> log;
    Logger logger = [this](const std::string& line) { log.push_back(line); };
    int64_t now = 1000;
    Connection conn{"127.0.0.1:5555", limits, handler, logger, now};
};

std::string gzip(const std::string& s) { return gzipCompress(s); }

// `mib` MiB of zeros as one gzip stream, made in pieces (about 1 KB per MiB).
std::string gzipZeros(int mib) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_RLE);
    std::string zeros(1 << 20, '\0'), out;
    char buf[65536];
    for (int i = 0; i < mib; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        int flush = i + 1 == mib ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

TEST_F(ConnectionTest, RefusedHeadsGetAJsonErrorAndClose) {
    struct Case {
        std::string request;
        int status;
        std::string error;
    };
    const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
    std::string many = "GET /x HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
    // clang-format off
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400, "malformed HTTP request line"},
        {"GET /x HTTP/9.9\r\n\r\n", 505, "unsupported HTTP version (use HTTP/1.1)"},
        {"GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "malformed HTTP request line"},
        {"GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "malformed request target: send a path starting with \"/\""},
        {"GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "malformed request target: invalid authority in an absolute URI"},
        {"GET http://u@h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "malformed request target: invalid authority in an absolute URI"},
        {"GET http://h/x HTTP/1.1\r\n\r\n", 400, "missing Host header (HTTP/1.1 requires one)"},
        {"GET /x HTTP/2.0\r\nHost: h\r\n\r\n", 505, "unsupported HTTP version (use HTTP/1.1)"},
        {"GET /x HTTP/1.10\r\nHost: h\r\n\r\n", 400, "malformed HTTP version (send HTTP/1.1)"},
        {"GET /x http/1.1\r\nHost: h\r\n\r\n", 400, "malformed HTTP version (send HTTP/1.1)"},
        {"GET /x HTTP/1.1\r\nHost x\r\n\r\n", 400, "malformed header field"},
        {"GET /x HTTP/1.1\r\nHost : x\r\n\r\n", 400, "malformed header field"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nA: b\r\n c\r\n\r\n", 400, "folded header lines are not accepted"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nA: b\x01\r\n\r\n", 400, "control character in a header field"},
        {"GET /x HTTP/1.1\rA: b\r\n\r\n", 400, "malformed HTTP request: a bare CR"},
        {post + "Content-Length: -5\r\n\r\n", 400, "invalid Content-Length"},
        {post + "Content-Length: 3x\r\n\r\nabc", 400, "invalid Content-Length"},
        {post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400, "conflicting Content-Length headers"},
        {post + "Content-Length: 3, 4\r\n\r\nabcd", 400, "conflicting Content-Length headers"},
        {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
         "conflicting lengths: both Content-Length and Transfer-Encoding"},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, "unsupported Transfer-Encoding: only chunked is accepted"},
        {"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "unsupported Transfer-Encoding: only chunked is accepted"},
        {post + "Content-Encoding: br\r\nContent-Length: 1\r\n\r\nx", 415, "unsupported Content-Encoding: send one of gzip, deflate"},
        {post + "Content-Length: 1048577\r\n\r\n", 413, "request body too large (JSON bodies may hold up to 1048576 bytes)"},
        {many + "\r\n", 431, "too many header fields (at most 100)"},
        {"GET /x HTTP/1.1\r\nHost: h\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 431,
         "request header fields too large (at most 16384 bytes in all)"},
        {"GET /" + std::string(9000, 'a'), 414, "request line longer than 8192 bytes"},
        {"GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414, "request path longer than 2048 bytes"},
        {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "malformed chunked body: bad chunk size"},
        {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", 400,
         "malformed chunked body: chunk data longer than its size"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Connection fresh{"127.0.0.1:5555", limits, handler, logger, now};
        std::string out;
        give(fresh, c.request, now);
        while (!fresh.pending().empty()) {
            out += fresh.pending();
            fresh.sent(fresh.pending().size(), now);
        }
        auto r = replies(out);
        std::string what = c.request.substr(0, 60);
        ASSERT_EQ(r.size(), 1u) << what;
        EXPECT_EQ(r[0].status, c.status) << what;
        auto body = qm::parseJSON(r[0].body);
        EXPECT_EQ(body ? qm::fieldText(body->root()["error"]) : r[0].body, c.error) << what;
        EXPECT_NE(r[0].head.find("Connection: close\r\n"), std::string::npos) << what;
        EXPECT_TRUE(fresh.closing()) << what;
        EXPECT_TRUE(fresh.lingers()) << what;
    }
}

// Every doubt about where a request ends is a 400 (or the limit's status)
// and the connection closes: the pipelined request behind it is never
// answered, however the bytes are split.
TEST_F(ConnectionTest, FramingDoubtsCloseTheConnection) {
    struct Case {
        std::string request;
        int status;
        std::string error;
    };
    const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // clang-format off
    const Case cases[] = {
        // Bytes after a chunk's data that are not its line end.
        {chunked + "1\r\na" + std::string(70000, 'A'), 400, "malformed chunked body: chunk data longer than its size"},
        {chunked + "3\r\nabc\r\r\n0\r\n\r\n", 400, "malformed chunked body: a bare CR"},
        // An empty or partly empty length, whichever field comes first.
        {post + "Content-Length: 3\r\nContent-Length: \r\n\r\nabc", 400, "invalid Content-Length"},
        {post + "Content-Length: \r\nContent-Length: 3\r\n\r\nabc", 400, "invalid Content-Length"},
        {post + "Content-Length: 3,\r\n\r\nabc", 400, "invalid Content-Length"},
        {post + "Content-Length: 3,,3\r\n\r\nabc", 400, "invalid Content-Length"},
        // Bare CRs and malformed trailer fields.
        {chunked + "3;a\rb\r\nabc\r\n0\r\n\r\n", 400, "malformed chunked body: a bare CR"},
        {chunked + "3 x\r\nabc\r\n0\r\n\r\n", 400, "malformed chunked body: bad chunk size"},
        {chunked + "3;a=\x01\r\nabc\r\n0\r\n\r\n", 400,
         "malformed chunked body: control character in a chunk extension"},
        {chunked + "0\r\nX-T: 1\rGET /smug HTTP/1.1\r\n\r\n", 400,
         "malformed chunked body: a bare CR"},
        {chunked + "0\r\nnot a field\r\n\r\n", 400, "malformed chunked body trailer: malformed header field"},
        {chunked + "0\r\nX-T: 1\r\n folded\r\n\r\n", 400,
         "malformed chunked body trailer: folded header lines are not accepted"},
        {chunked + "0\r\nX-T: " + std::string(17000, 't') + "\r\n\r\n", 431, "chunked body trailer too large"},
        // The request line's limit holds however the head arrives.
        {"GET /x?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414, "request line longer than 8192 bytes"},
        // The answer is the same whichever part of the head is read first.
        {"GET /x?" + std::string(9000, 'a') + " HTTP/1.1\r\nX: a\rb\r\n\r\n", 414, "request line longer than 8192 bytes"},
        {chunked + std::string(1100, '1') + "\r;\r\n", 400, "malformed chunked body: chunk size line too long"},
        // Host: exactly one, and a host name.
        {"GET /x HTTP/1.1\r\n\r\n", 400, "missing Host header (HTTP/1.1 requires one)"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, "more than one Host header"},
        {"GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one Host header"},
        {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "invalid Host header"},
        {"GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "invalid Host header"},
        {"GET /x HTTP/1.1\r\nHost: h:8x\r\n\r\n", 400, "invalid Host header"},
        {"GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "invalid Host header"},
    };
    // clang-format on
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const auto& c : cases) {
        // Whole, one byte at a time, and in two writes.
        for (size_t piece : {size_t(0), size_t(1), c.request.size() / 2 + 1}) {
            Connection fresh{"p", limits, handler, logger, now};
            std::string bytes = c.request + next, out;
            size_t step = piece ? piece : bytes.size();
            size_t maxHeld = 0;
            for (size_t i = 0; i < bytes.size(); i += step) {
                give(fresh, std::string_view(bytes).substr(i, step), now);
                maxHeld = std::max(maxHeld, fresh.held());
                while (!fresh.pending().empty()) {
                    out += fresh.pending();
                    fresh.sent(fresh.pending().size(), now);
                }
            }
            std::string what = c.request.substr(0, 70) + " piece " + std::to_string(piece);
            auto r = replies(out);
            ASSERT_EQ(r.size(), 1u) << what;
            EXPECT_EQ(r[0].status, c.status) << what;
            auto body = qm::parseJSON(r[0].body);
            EXPECT_EQ(body ? qm::fieldText(body->root()["error"]) : r[0].body, c.error) << what;
            EXPECT_TRUE(fresh.closing()) << what;
            // Nothing waiting for a line end grows past the head's limit.
            EXPECT_LE(maxHeld, limits.maxHead + next.size() + 4) << what;
        }
    }
}

TEST_F(ConnectionTest, BodiesArriveWithTheirCodingsUndone) {
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
    const std::string json = R"({"environment_id":"1","release_id":"2"})";
    struct Case {
        std::string request;
        std::string want;  // the echo
    };
    // clang-format off
    const Case cases[] = {
        // A POST without a body is answered at once.
        {post + "\r\n", "POST /p  0:"},
        {post + "Content-Length: 0\r\n\r\n", "POST /p  0:"},
        {post + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", "POST /p  3:abc"},
        {post + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
         "POST /p  5:abcde"},
        {post + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "POST /p  0:"},
        {post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip(json).size()) + "\r\n\r\n" +
             gzip(json),
         "POST /p  " + std::to_string(json.size()) + ":" + json.substr(0, 40)},
        {"GET /p?a=1&b=%2F HTTP/1.1\r\nHost: h\r\n\r\n", "GET /p a=1&b=%2F 0:"},
        // Hosts of every form, an empty one, none in HTTP/1.0; LF line ends.
        {"GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET /p  0:"},
        {"GET /p HTTP/1.1\r\nHost: 127.0.0.1:\r\n\r\n", "GET /p  0:"},
        {"GET /p HTTP/1.1\r\nHost: my-host.example%2e\r\n\r\n", "GET /p  0:"},
        {"GET /p HTTP/1.1\r\nHost:\r\n\r\n", "GET /p  0:"},
        {"GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /p  0:"},
        {"POST /p HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\n2 ;a=\"b c\"\nab\n0\nX-A: 1\n\n", "POST /p  2:ab"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Whole, and one byte at a time.
        for (size_t piece : {size_t(0), size_t(1)}) {
            Connection fresh{"p", limits, handler, logger, now};
            std::string out;
            for (size_t i = 0; i < c.request.size(); i += piece ? piece : c.request.size()) {
                give(fresh, std::string_view(c.request).substr(i, piece ? piece : c.request.size()), now);
            }
            while (!fresh.pending().empty()) {
                out += fresh.pending();
                fresh.sent(fresh.pending().size(), now);
            }
            auto r = replies(out);
            ASSERT_EQ(r.size(), 1u) << c.request.substr(0, 60) << " piece " << piece;
            EXPECT_EQ(r[0].status, 200);
            EXPECT_EQ(r[0].body, c.want) << " piece " << piece;
            EXPECT_FALSE(fresh.closing());
        }
    }
}

TEST_F(ConnectionTest, BodyLimitsApplyAfterDecoding) {
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
    // Chunked: 1 MiB in 64 KiB chunks is fine, one byte more is not.
    std::string chunk = std::string("10000\r\n") + std::string(65536, 'a') + "\r\n";
    std::string body;
    for (int i = 0; i < 16; ++i) body += chunk;
    auto ok = replies(feed(post + "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].body.substr(0, 16), "POST /p  1048576");

    Connection endless{"p", limits, handler, logger, now};
    give(endless, post + "Transfer-Encoding: chunked\r\n\r\n" + body + "1\r\n", now);
    ASSERT_TRUE(endless.closing());
    EXPECT_NE(std::string(endless.pending()).find("413 Content Too Large"), std::string::npos);

    // gzip: 64 KB that inflate to 64 MiB are refused without inflating
    // them whole.
    std::string bomb = gzipZeros(64);
    EXPECT_LT(bomb.size(), 70000u);
    Connection inflating{"p", limits, handler, logger, now};
    give(inflating,
         post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb, now);
    auto refused = replies(std::string(inflating.pending()));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 413);
    EXPECT_NE(refused[0].body.find("too large once decompressed"), std::string::npos);

    Connection corrupt{"p", limits, handler, logger, now};
    give(corrupt, post + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", now);
    EXPECT_NE(std::string(corrupt.pending()).find("not valid gzip or deflate data"), std::string::npos);
}

TEST_F(ConnectionTest, KeptAliveRequestsAreAnsweredInOrder) {
    // Two pipelined requests: the second waits until the first reply is out.
    conn.received("GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy\r\n",
                  now);
    EXPECT_FALSE(conn.wantsInput());
    auto r = replies(drain());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].body, "GET /a  0:");
    EXPECT_EQ(r[1].body, "POST /b  2:xy");
    EXPECT_EQ(r[0].head.find("Connection:"), std::string::npos);
    EXPECT_TRUE(conn.wantsInput());
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "POST /b -> 200 (13 bytes) from 127.0.0.1:5555");

    // HEAD: the length, no body. HTTP/1.0 closes unless asked not to.
    auto head = feed("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_NE(feed("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").find("Connection: keep-alive"),
              std::string::npos);
    EXPECT_FALSE(conn.closing());
    EXPECT_NE(feed("GET /c HTTP/1.0\r\n\r\n").find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.closing());
}

TEST_F(ConnectionTest, AbsoluteTargetsAndLaterMinorVersionsAreServed) {
    // The absolute form's path and query are the request's; a later 1.x
    // is read as 1.1 and kept alive like it.
    auto r = replies(
        feed("GET HTTP://example.test:8080/a/b?c=1 HTTP/1.1\r\nHost: other\r\n\r\n"
             "GET https://[::1]?q HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /v HTTP/1.2\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].body, "GET /a/b c=1 0:");
    EXPECT_EQ(r[1].body, "GET / q 0:");
    EXPECT_EQ(r[2].body, "GET /v  0:");
    EXPECT_EQ(r[2].head.find("Connection:"), std::string::npos);
    EXPECT_FALSE(conn.closing());
}

// A request behind one just answered is read only when the server gives
// the connection its turn; until then no more input is taken.
TEST_F(ConnectionTest, PipelinedRequestsWaitForTheirTurn) {
    conn.received("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", now);
    // The first request of a new connection waits for its turn too.
    EXPECT_TRUE(conn.pending().empty());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(conn.waiting());
    EXPECT_FALSE(conn.wantsInput());
    conn.resume(now);
    auto first = replies(std::string(conn.pending()));
    conn.sent(conn.pending().size(), now);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(conn.pending().empty());
    EXPECT_TRUE(conn.waiting());
    EXPECT_FALSE(conn.wantsInput());
    conn.received("GET /c HTTP/1.1\r\nHost: h\r\n\r\n", now);  // not wanted: dropped
    conn.resume(now);
    auto second = replies(drain());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].body, "GET /b  0:");
    EXPECT_FALSE(conn.waiting());
    EXPECT_TRUE(conn.wantsInput());
}

TEST_F(ConnectionTest, RepliesAreGzippedWhenTheClientTakesIt) {
    auto r = replies(feed("GET /g HTTP/1.1\r\nHost: h\r\nAccept-Encoding: deflate, gzip\r\n\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].head.find("Content-Encoding: gzip\r\n"), std::string::npos);
    std::string plain;
    EXPECT_EQ(inflateBounded(r[0].body, 1000, plain), Inflated::ok);
    EXPECT_EQ(plain, "GET /g  0:");
    for (const char* refused : {"gzip;q=0", "gzip; q=0.000", "identity", "x-gzip2"}) {
        auto p = replies(feed(std::string("GET /g HTTP/1.1\r\nHost: h\r\nAccept-Encoding: ") + refused + "\r\n\r\n"));
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].body, "GET /g  0:") << refused;
    }
}

TEST_F(ConnectionTest, ExpectContinueIsAnsweredBeforeTheBody) {
    auto interim = feed("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    auto r = replies(feed("ok"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "POST /e  2:ok");
    // Too large: the refusal instead of the go-ahead.
    auto refused = replies(
        feed("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 413);
}

TEST_F(ConnectionTest, DeadlinesEndSlowAndIdleClients) {
    // A header trickling in: 408 once the header time is up, however
    // steadily the bytes come.
    const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Long: ";
    conn.received(head, now);
    conn.resume(now);
    for (int i = 0; i < 9; ++i) {
        now += 1000;
        conn.received("a", now);
        conn.tick(now);
        ASSERT_TRUE(conn.pending().empty());
    }
    now += 1000;
    conn.tick(now);
    auto r = replies(drain());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 408);
    EXPECT_TRUE(conn.closing());

    // A body that stops coming.
    Connection stalled{"p", limits, handler, logger, now};
    stalled.received("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", now);
    stalled.resume(now);
    stalled.tick(now + limits.bodyTimeoutMs - 1);
    EXPECT_TRUE(stalled.pending().empty());
    stalled.tick(now + limits.bodyTimeoutMs);
    EXPECT_NE(std::string(stalled.pending()).find("408 Request Timeout"), std::string::npos);

    // An idle kept-alive connection closes quietly.
    Connection idle{"p", limits, handler, logger, now};
    idle.received("GET /i HTTP/1.1\r\nHost: h\r\n\r\n", now);
    idle.resume(now);
    while (!idle.pending().empty()) idle.sent(idle.pending().size(), now);
    idle.tick(now + limits.idleTimeoutMs - 1);
    EXPECT_FALSE(idle.closing());
    idle.tick(now + limits.idleTimeoutMs);
    EXPECT_TRUE(idle.closing());
    EXPECT_TRUE(idle.pending().empty());
}

TEST_F(ConnectionTest, AClientGoneMidRequestIsLoggedPlainly) {
    conn.received("GET /half HTTP/1.1\r\nHost:", now);
    conn.peerClosed(now);
    conn.resume(now);
    EXPECT_TRUE(conn.closing());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "(unreadable request) -> 400 (74 bytes) from 127.0.0.1:5555");
}

// Stopping: no request is started that was not received; what was
// received, or is arriving, is answered, each reply closing its connection.
TEST_F(ConnectionTest, AStopAnswersWhatWasReceivedThenCloses) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // Nothing under way: closed at once, after the reply to the last one.
    Connection idle{"p", limits, handler, logger, now};
    give(idle, get, now);
    idle.sent(idle.pending().size(), now);
    idle.drain();
    EXPECT_TRUE(idle.closing());
    EXPECT_TRUE(idle.pending().empty());

    // A request received, waiting for its turn.
    Connection waiting{"p", limits, handler, logger, now};
    waiting.received(get, now);
    waiting.drain();
    EXPECT_FALSE(waiting.closing());
    waiting.resume(now);
    auto r = replies(std::string(waiting.pending()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_NE(r[0].head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(waiting.closing());

    // A body still arriving.
    Connection body{"p", limits, handler, logger, now};
    give(body, "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", now);
    body.drain();
    EXPECT_TRUE(body.wantsInput());
    body.received("cd", now);
    r = replies(std::string(body.pending()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "POST /b  4:abcd");
    EXPECT_NE(r[0].head.find("Connection: close\r\n"), std::string::npos);

    // A reply on its way with a pipelined request behind it: both answered.
    Connection piped{"p", limits, handler, logger, now};
    give(piped, get + "GET /c HTTP/1.1\r\nHost: h\r\n\r\n", now);
    piped.drain();
    std::string out(piped.pending());
    piped.sent(piped.pending().size(), now);
    ASSERT_TRUE(piped.waiting());
    piped.resume(now);
    out += piped.pending();
    r = replies(out);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].body, "GET /c  0:");
    EXPECT_NE(r[1].head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(piped.closing());
}

// Replies not yet taken are bounded over all connections: past the budget
// a large reply to a read is refused with 503; small replies and replies
// to changes are kept.
TEST_F(ConnectionTest, RepliesHeldForSlowReadersStayWithinABudget) {
    limits.maxHeldReplies = 150'000;
    handler = [](const Request& req) {
        Response res;
        res.body = req.path == "/big" ? std::string(100'000, 'x') : "small";
        return res;
    };
    ReplyBudget budget;
    auto status = [&](Connection& c, const std::string& request) {
        give(c, request, now);
        auto r = replies(std::string(c.pending()));
        return r.size() == 1 ? r[0].status : 0;
    };
    const std::string big = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    {
        Connection a{"a", limits, handler, logger, now, &budget}, b{"b", limits, handler, logger, now, &budget},
            c{"c", limits, handler, logger, now, &budget};
        EXPECT_EQ(status(a, big), 200);
        EXPECT_GT(budget.held, 100'000u);
        EXPECT_EQ(status(b, big), 503);
        auto refused = replies(std::string(b.pending()));
        EXPECT_NE(refused[0].head.find("Retry-After: 1\r\n"), std::string::npos);
        EXPECT_EQ(qm::fieldText(qm::parseJSON(refused[0].body)->root()["error"]),
                  "the sandbox holds too many replies its clients have not read yet; try again in a moment");
        b.sent(b.pending().size(), now);
        EXPECT_EQ(status(b, "GET /small HTTP/1.1\r\nHost: h\r\n\r\n"), 200);
        b.sent(b.pending().size(), now);
        EXPECT_EQ(status(c, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), 200);
        EXPECT_GT(budget.held, 200'000u);
        // Taken by their clients, the replies free the budget.
        a.sent(a.pending().size(), now);
        c.sent(c.pending().size() / 2, now);
        EXPECT_EQ(status(b, big), 503);
        b.sent(b.pending().size(), now);
        c.sent(c.pending().size(), now);
        EXPECT_EQ(status(b, big), 200);
        EXPECT_EQ(log.back(), "GET /big -> 200 (100000 bytes) from b");
        EXPECT_EQ(log[1], "GET /big -> 503 (100 bytes) from b");
    }
    EXPECT_EQ(budget.held, 0u) << "a connection closed gives its share back";
}

}  // namespace
}  // namespace sandbox::http
