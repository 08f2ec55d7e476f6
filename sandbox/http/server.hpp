#pragma once
// The HTTP/1.1 server: one thread, one epoll set, non-blocking sockets.
// Slow or idle clients cost a connection slot and a little memory, never a
// thread, and every connection has deadlines (see Limits), so none can
// hold the server. Handlers run on the server's thread. Each connection
// gets one request per round: requests a client pipelined wait in a queue
// of turns, and a connection whose earlier replies the client has not
// taken yet gets no turn, so a client that sends and never reads costs
// one reply's worth of work and memory, not the server's whole time.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/http/connection.hpp"
#include "sandbox/http/limits.hpp"

namespace sandbox::http {

class Server {
public:
    Server(Limits limits, Handler handler, Logger log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on HOST:PORT (port 0: any free one); returns the port, or
    // why it could not.
    std::expected<int, std::string> listen(const std::string& host, int port);
    // Serves until stop(); false when the event loop itself failed.
    bool run();
    // From any thread: stop accepting connections, answer the requests
    // received (each reply closes its connection), then return from run;
    // after Limits::drainMs at the latest.
    void stop() { stopping_ = true; }

private:
    struct Client;
    void acceptAll(int64_t now);
    void serve(Client& c, uint32_t events, int64_t now);
    // Writes what is pending, updates the epoll interest, closes when done.
    void settle(Client& c, int64_t now);
    // One request for each connection whose turn it is.
    void takeTurns(int64_t now);
    void close(int fd);
    // A connection past the cap: 503, then closed gently.
    void shed(int fd, std::string peer, int64_t now);
    // stop() was called: no new connections, no new requests.
    void beginDrain(int64_t now);

    Limits limits_;
    Handler handler_;
    Logger log_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int spareFd_ = -1;  // given up to accept and shed a connection when out of descriptors
    ReplyBudget budget_;  // before clients_: their connections give their share back as they go
    std::map<int, std::unique_ptr<Client>> clients_;
    size_t shedding_ = 0;  // of clients_, those shed at the cap
    std::vector<int> turns_;  // connections with a request waiting, in order
    std::atomic<bool> stopping_{false};
};

}  // namespace sandbox::http
