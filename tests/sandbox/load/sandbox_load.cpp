// sandbox_load: drives a quillmast-sandbox on loopback for scripts/sandbox-stress
// and prints one line of figures (name=value ...) per run. Every loop is
// bounded by a time or a count; every socket has a timeout.
//
//   sandbox_load load  PORT KEY CLIENTS SECONDS   kept-alive clients reading in a loop
//   sandbox_load slow  PORT KEY CLIENTS SECONDS   clients trickling a header byte a second,
//                                                 and a probe making fresh requests meanwhile
//   sandbox_load burst PORT KEY CLIENTS SECONDS IDS  clients posting deployments until the time
//                                                 is up or the server goes; acknowledged ids to IDS
//   sandbox_load check PORT KEY IDS SECONDS       every id in IDS exists, and ends within SECONDS
//   sandbox_load bad   PORT KEY CLIENTS SECONDS   clients sending malformed and refused requests
//   sandbox_load deaf  PORT KEY CLIENTS SECONDS   clients pipelining requests and never reading,
//                                                 and a probe making fresh requests meanwhile
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps wall-clock changes out of the figures, and the double keeps fractions of
// a millisecond, so quick replies don't all round to 0.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
// The timeouts go on before connecting because on Linux the send timeout also bounds connect().
int connectTo(int port, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Splits the timeout into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and
    // 500000 us.
    timeval tv{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // With Nagle's algorithm on, a small write could wait for the peer's acknowledgement, and that
    // wait would show up as server latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the data, so this loops until everything is handed over.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// whole run. After false, an unknown part may already be out, so callers give up the connection.
bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

struct Reply {
    int status = 0;  // 0: no reply (timeout, reset, closed)
    std::string body;
};

// Reads one reply framed by Content-Length; `buf` keeps what follows it.
Reply readReply(int fd, std::string& buf) {
    Reply r;
    char tmp[65536];
    size_t headEnd;
    // The buffer is searched before the first recv() because an earlier read may already have
    // brought in this reply's head.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return r;
        buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, headEnd);
    size_t length = 0;
    // 16 is the length of "Content-Length: ", so the number starts right after it. Without that
    // header the length stays 0 and the reply ends at the blank line.
    if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
    while (buf.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        // The status is set only once the whole body is in, so a reply cut off halfway still comes
        // back as 0, the same as no reply.
        if (n <= 0) return r;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 201 Created" gives 201; atoi stops at the
    // space.
    r.status = std::atoi(head.c_str() + 9);
    r.body = buf.substr(headEnd + 4, length);
    buf.erase(0, headEnd + 4 + length);
    return r;
}

// An empty body adds no length header, and the request ends at the blank line. Nothing asks for
// the connection to be closed, so under HTTP/1.1 it can carry further requests.
std::string request(const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// One request on a connection of its own.
Reply once(int port, const std::string& req, int timeoutMs) {
    // The timeout bounds each socket call, not the exchange as a whole. A failed connect or send
    // gives status 0, just like a missing reply.
    int fd = connectTo(port, timeoutMs);
    if (fd < 0) return {};
    std::string buf;
    Reply r = sendAll(fd, req) ? readReply(fd, buf) : Reply{};
    ::close(fd);
    return r;
}

// Shared by the client threads of a run. Every add() stores one latency and raises exactly one
// counter, so the four counters sum to the number of latencies.
struct Stats {
    std::mutex mu;
    std::vector<double> latencies;
    long ok = 0, refused = 0, serverErrors = 0, failed = 0;

    // Status 0 has to be tested first, or a missing reply would fall through to the last branch
    // and count as ok. That branch takes everything else below 400.
    void add(const Reply& r, double ms) {
        std::lock_guard lock(mu);
        latencies.push_back(ms);
        if (r.status == 0) ++failed;
        else if (r.status >= 500) ++serverErrors;
        else if (r.status >= 400) ++refused;
        else ++ok;
    }
    // Sorts in place without the lock, so call it only once no thread can still add. With 10
    // samples, 0.5 picks index 5; 1.0 would pick index 10 and is clamped to 9, the maximum.
    // Without samples it returns 0.
    double percentile(double p) {
        if (latencies.empty()) return 0;
        std::sort(latencies.begin(), latencies.end());
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(latencies.size())))];
    }
};

void load(int port, const std::string& key, int clients, double seconds) {
    const std::vector<std::string> paths = {"/api/v1/whoami",
                                            "/api/v1/projects",
                                            "/api/v1/projects/1",
                                            "/api/v1/deployments/1",
                                            "/api/v1/deployments/1/logs?after=0",
                                            "/api/v1/whats-deployed"};
    Stats stats;
    // Counts connection attempts, failed ones included. A run where no connection breaks ends with
    // one per client, so a higher figure shows reconnects.
    std::atomic<long> connections{0};
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int fd = -1;
            std::string buf;
            // Starting at the client's own number spreads the clients over the paths: client 2
            // begins with the third path, and with six paths client 8 does too.
            for (size_t i = static_cast<size_t>(c); Clock::now() < until; ++i) {
                if (fd < 0) {
                    fd = connectTo(port, 10000);
                    // Half a reply from the broken connection would otherwise be read as the start
                    // of the next one.
                    buf.clear();
                    ++connections;
                }
                // Timing starts after connecting, so these latencies cover only the request and
                // its reply, unlike those of the probes, which include the connect.
                auto t = Clock::now();
                Reply r = fd >= 0 && sendAll(fd, request("GET", paths[i % paths.size()], key)) ? readReply(fd, buf)
                                                                                               : Reply{};
                stats.add(r, msSince(t));
                // After a missing reply the stream's position is unknown and a late answer could
                // be taken for the next one, so the socket is dropped and the next round
                // reconnects.
                if (r.status == 0 && fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    long total = stats.ok + stats.refused + stats.serverErrors + stats.failed;
    std::printf(
        "mode=load clients=%d requests=%ld rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.1f "
        "non2xx=%ld 5xx=%ld failed=%ld connections=%ld\n",
        clients, total, static_cast<double>(total) / seconds, stats.percentile(0.5), stats.percentile(0.99),
        stats.percentile(1.0), stats.refused + stats.serverErrors, stats.serverErrors, stats.failed,
        connections.load());
}

void slow(int port, const std::string& key, int clients, double seconds) {
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        int fd = connectTo(port, 2000);
        // The head stops inside the X-Slow value, with no line end, so each byte sent later only
        // lengthens that value and the request never completes.
        if (fd >= 0 && sendAll(fd, "GET /api/v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) fds.push_back(fd);
        else if (fd >= 0) ::close(fd);
    }
    std::atomic<bool> done{false};
    std::atomic<long> closedByServer{0};
    std::vector<double> closedAt;
    std::mutex mu;
    std::thread trickler([&] {
        std::vector<bool> open(fds.size(), true);
        while (!done) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!open[i]) continue;
                char b;
                // A look that doesn't block. 0 means the server closed, and a byte means it
                // answered the unfinished request; both count as closed by the server. Only -1
                // with EAGAIN or EWOULDBLOCK means the connection is still waiting, and then it
                // gets its next byte.
                ssize_t n = ::recv(fds[i], &b, 1, MSG_DONTWAIT);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !sendAll(fds[i], "a")) {
                    // The descriptor is only marked here. All of them are closed together after
                    // the join, so each is closed exactly once.
                    open[i] = false;
                    ++closedByServer;
                    std::lock_guard lock(mu);
                    closedAt.push_back(msSince(start) / 1000);
                }
            }
            // The one-second pause is cut into ten naps so that the end of the run is noticed
            // within about 100 ms.
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Stats probe;
    while (Clock::now() < until) {
        auto t = Clock::now();
        // A new connection each time shows whether newcomers are still accepted and answered while
        // the slow ones are held.
        Reply r = once(port, request("GET", "/api/v1/whoami", key), 5000);
        probe.add(r, msSince(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The order matters: the trickler must have stopped before its sockets are closed, and the
    // join also makes closedAt readable without the lock.
    done = true;
    trickler.join();
    for (int fd : fds) ::close(fd);
    std::sort(closedAt.begin(), closedAt.end());
    std::printf(
        "mode=slow slow_clients=%d held=%zu probes=%zu probe_ok=%ld probe_p50_ms=%.2f probe_max_ms=%.1f "
        "slow_closed_by_server=%ld first_closed_s=%.1f last_closed_s=%.1f\n",
        clients, fds.size(), probe.latencies.size(), probe.ok, probe.percentile(0.5), probe.percentile(1.0),
        closedByServer.load(), closedAt.empty() ? 0 : closedAt.front(), closedAt.empty() ? 0 : closedAt.back());
}

void deaf(int port, const std::string& key, int clients, double seconds) {
    // Each sends what a socket buffer takes at once: hundreds of requests
    // whose replies together are far more than the kernel would buffer.
    std::string batch;
    // Each request is 77 bytes plus the key, so the batch is 53,900 bytes plus 700 times the key's
    // length.
    for (int i = 0; i < 700; ++i) batch += request("GET", "/api/v1/deployments", key);
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        int fd = connectTo(port, 2000);
        if (fd < 0) continue;
        // Never read: the receive buffer fills and stays full.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
    }
    // The time starts once all the deaf clients are connected, so the probe runs for the full
    // duration against them.
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    Stats probe;
    while (Clock::now() < until) {
        auto t = Clock::now();
        // The long timeout lets a stall of several seconds appear as a high probe_max_ms rather
        // than as a failed probe.
        Reply r = once(port, request("GET", "/api/v1/whoami", key), 30000);
        probe.add(r, msSince(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds) ::close(fd);
    std::printf("mode=deaf deaf_clients=%zu probes=%zu probe_ok=%ld probe_p50_ms=%.2f probe_max_ms=%.1f\n", fds.size(),
                probe.latencies.size(), probe.ok, probe.percentile(0.5), probe.percentile(1.0));
}

void burst(int port, const std::string& key, int clients, double seconds, const std::string& idsFile) {
    // Releases that belong to each environment of the demo data.
    const std::vector<std::pair<int, int>> targets = {{1, 4}, {2, 4}, {3, 5}, {4, 5}, {5, 5}};
    // Appending keeps the ids of earlier runs, so one check can cover several bursts.
    std::FILE* out = std::fopen(idsFile.c_str(), "a");
    if (!out) {
        std::perror(idsFile.c_str());
        std::exit(2);
    }
    Stats stats;
    std::mutex mu;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectTo(port, 10000);
            std::string buf;
            // Each client keeps a single connection and doesn't reconnect: a failed connect or a
            // missing reply ends that client, even with time left.
            for (size_t i = static_cast<size_t>(c); fd >= 0 && Clock::now() < until; ++i) {
                auto [env, rel] = targets[i % targets.size()];
                std::string body = "{\"environment_id\":\"" + std::to_string(env) + "\",\"release_id\":\"" +
                                   std::to_string(rel) + "\"}";
                auto t = Clock::now();
                Reply r = sendAll(fd, request("POST", "/api/v1/deployments", key, body)) ? readReply(fd, buf) : Reply{};
                stats.add(r, msSince(t));
                if (r.status == 0) break;  // the server went away
                if (r.status == 201) {
                    auto p = r.body.find("\"id\":");
                    // This lock guards the file; Stats has its own. An id is written only after
                    // its whole 201 reply was read, and flushed at once, so the file doesn't lag
                    // behind what the server confirmed.
                    std::lock_guard lock(mu);
                    std::fprintf(out, "%ld\n", std::strtol(r.body.c_str() + p + 5, nullptr, 10));
                    std::fflush(out);
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    // Closed only after the join, since the clients write to it until they end.
    std::fclose(out);
    std::printf("mode=burst clients=%d acknowledged=%ld p50_ms=%.2f p99_ms=%.2f 5xx=%ld failed=%ld\n", clients,
                stats.ok, stats.percentile(0.5), stats.percentile(0.99), stats.serverErrors, stats.failed);
}

void check(int port, const std::string& key, const std::string& idsFile, double seconds) {
    std::vector<std::string> ids;
    std::ifstream in(idsFile);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    // One deadline serves the whole list, not each id. Once it has passed, a remaining id still
    // gets one look, but no more waiting.
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    long lost = 0, unfinished = 0;
    int fd = connectTo(port, 10000);
    std::string buf;
    for (const auto& id : ids) {
        while (true) {
            Reply r = fd >= 0 && sendAll(fd, request("GET", "/api/v1/deployments/" + id, key)) ? readReply(fd, buf)
                                                                                               : Reply{};
            if (r.status == 0) {  // reconnect once per failure
                if (fd >= 0) ::close(fd);
                fd = connectTo(port, 10000);
                buf.clear();
                if (Clock::now() >= until) break;
                // Asks for the same id again on the new connection, so a dropped connection before
                // the deadline doesn't skip it.
                continue;
            }
            if (r.status == 404) {
                ++lost;
                break;
            }
            // The match is on exact text, without a space after the colon. A deployment counts as
            // live while either state appears in the body.
            bool ended = r.body.find("\"state\":\"queued\"") == std::string::npos &&
                         r.body.find("\"state\":\"running\"") == std::string::npos;
            if (ended) break;
            if (Clock::now() >= until) {
                ++unfinished;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd >= 0) ::close(fd);
    std::printf("mode=check acknowledged=%zu lost=%ld unfinished=%ld\n", ids.size(), lost, unfinished);
}

// Requests of every wrong kind, each on a connection of its own: all must
// get a 4xx, none a 5xx or no answer.
void bad(int port, const std::string& key, int clients, double seconds) {
    // Stops after the Authorization line, without the blank line, so each case can add its own
    // headers and end the head itself.
    const std::string post = "POST /api/v1/deployments HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + key + "\r\n";
    std::string manyHeaders = "GET /api/v1/whoami HTTP/1.1\r\n";
    // The thousand lines come to 9,890 bytes; the blank line that ends the head is added in the
    // case list.
    for (int i = 0; i < 1000; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
    // clang-format off
    const std::vector<std::string> cases = {
        "GARBAGE\r\n\r\n",
        "GET /api/v1/whoami HTTP/9.9\r\n\r\n",
        manyHeaders + "\r\n",
        post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
        post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        post + "Content-Length: 2000000\r\n\r\n",
        post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
        request("POST", "/api/v1/deployments", key, "not json!"),
        request("POST", "/api/v1/deployments", key, "[]"),
        request("POST", "/api/v1/deployments", key, "{\"environment_id\":1e300,\"release_id\":1}"),
        post + "Content-Length: 4\r\nContent-Encoding: gzip\r\n\r\nabcd",
        request("GET", "/api/v1/runbooks?project_id=99=1", key),
        request("GET", "/api/v1/deployments/1/logs?after=5=0", key),
        request("GET", "/api/v1/projects/%00%ff", key),
        request("GET", "/api/v1/whoami", "wrong-key-123456"),
    };
    // clang-format on
    Stats stats;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (size_t i = static_cast<size_t>(c); Clock::now() < until; ++i) {
                auto t = Clock::now();
                // Some cases promise a body that never comes, such as the one of 2000000 bytes.
                // The server has to answer from the head alone, or the 5 s timeout makes it a
                // failure.
                Reply r = once(port, cases[i % cases.size()], 5000);
                stats.add(r, msSince(t));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::printf(
        "mode=bad clients=%d requests=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.1f 4xx=%ld 2xx=%ld 5xx=%ld failed=%ld\n",
        clients, stats.latencies.size(), stats.percentile(0.5), stats.percentile(0.99), stats.percentile(1.0),
        stats.refused, stats.ok, stats.serverErrors, stats.failed);
}

// Exits with 2, as burst does when it can't open its file.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: sandbox_load load|slow|bad|deaf PORT KEY CLIENTS SECONDS\n"
                 "       sandbox_load burst PORT KEY CLIENTS SECONDS IDS_FILE\n"
                 "       sandbox_load check PORT KEY IDS_FILE SECONDS\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // Every mode needs at least five arguments, so those up to a[4] can be read below without
    // further tests.
    if (a.size() < 5) usage();
    const std::string& mode = a[0];
    int port = std::atoi(a[1].c_str());
    const std::string& key = a[2];
    if (mode == "load" && a.size() == 5) {
        load(port, key, std::atoi(a[3].c_str()), std::atof(a[4].c_str()));
    } else if (mode == "slow" && a.size() == 5) {
        slow(port, key, std::atoi(a[3].c_str()), std::atof(a[4].c_str()));
    } else if (mode == "deaf" && a.size() == 5) {
        deaf(port, key, std::atoi(a[3].c_str()), std::atof(a[4].c_str()));
    } else if (mode == "bad" && a.size() == 5) {
        bad(port, key, std::atoi(a[3].c_str()), std::atof(a[4].c_str()));
    } else if (mode == "burst" && a.size() == 6) {
        burst(port, key, std::atoi(a[3].c_str()), std::atof(a[4].c_str()), a[5]);
    } else if (mode == "check" && a.size() == 5) {
        // Here the fourth argument is the ids file, not a client count, which is why check takes
        // five arguments and burst six.
        check(port, key, a[3], std::atof(a[4].c_str()));
    } else {
        usage();
    }
    // The exit status is 0 whatever the figures say, so a caller has to judge the run by the
    // printed line.
    return 0;
}
