#include "sandbox/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace sandbox::http {

namespace {

// Room for bursts of new connections (the kernel caps it at somaxconn).
constexpr int kListenBacklog = 4096;
constexpr int kSweepMs = 100;
// Replies the client has not yet taken from the kernel, past which its
// next pipelined request waits: enough to keep a reading client busy over
// a real network, little enough that non-readers cannot pile up replies.
constexpr int kMaxUntaken = 64 * 1024;
// Each connection's kernel send buffer: ample on loopback and on a LAN.
constexpr int kSendBuffer = 128 * 1024;
// Connections past the cap that got their 503 and linger until the client
// closes: few, so they cannot take the descriptors kept for files.
constexpr size_t kMaxShedding = 32;
// The longest a round of turns runs before new events are looked at.
constexpr int64_t kRoundMs = 10;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string peerName(const sockaddr_storage& sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

struct Server::Client {
    Client(int f, std::string peer, const Limits& limits, const Handler& handler, const Logger& log, int64_t now,
           ReplyBudget* budget)
        : fd(f), conn(std::move(peer), limits, handler, log, now, budget) {}
    int fd;
    Connection conn;
    uint32_t interest = 0;
    int64_t lingerUntil = 0;  // set once the reply is out and the write side shut
    bool queued = false;  // in turns_
    bool shed = false;    // answered 503 at the connection cap, lingering
};

namespace {

// Whether the kernel holds little enough of this connection's replies,
// sent but not yet acknowledged (on loopback: not yet in the peer's
// receive buffer, which fills when the client does not read).
bool taken(int fd) {
    int untaken = 0;
    return ioctl(fd, SIOCOUTQ, &untaken) != 0 || untaken < kMaxUntaken;
}

}  // namespace

Server::Server(Limits limits, Handler handler, Logger log)
    : limits_(limits), handler_(std::move(handler)), log_(std::move(log)) {}

Server::~Server() {
    for (auto& [fd, c] : clients_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
    if (spareFd_ >= 0) ::close(spareFd_);
}

std::expected<int, std::string> Server::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(std::string(gai_strerror(rc)));
    }
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, kListenBacklog) == 0) {
            listenFd_ = fd;
            break;
        }
        why = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    if (listenFd_ < 0) return std::unexpected(why);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

bool Server::run() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0 || listenFd_ < 0) return false;
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return false;

    std::vector<epoll_event> events(256);
    int64_t nextSweep = nowMs() + kSweepMs;
    int64_t drainUntil = 0;
    while (true) {
        if (stopping_ && !drainUntil) {
            drainUntil = nowMs() + limits_.drainMs;
            beginDrain(nowMs());
        }
        if (drainUntil && (clients_.empty() || nowMs() >= drainUntil)) return true;
        // With turns to take, new events are only looked at in between.
        int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), turns_.empty() ? kSweepMs : 0);
        if (n < 0 && errno != EINTR) return false;
        int64_t now = nowMs();
        for (int i = 0; i < n; ++i) {
            int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == listenFd_) {
                acceptAll(now);
                continue;
            }
            auto it = clients_.find(fd);
            if (it != clients_.end()) serve(*it->second, events[static_cast<size_t>(i)].events, now);
        }
        takeTurns(now);
        if (now >= nextSweep) {
            nextSweep = now + kSweepMs;
            std::vector<Client*> all;
            for (auto& [fd, c] : clients_) all.push_back(c.get());
            for (Client* c : all) {
                if (c->lingerUntil) {
                    if (now >= c->lingerUntil) close(c->fd);
                    continue;
                }
                c->conn.tick(now);
                settle(*c, now);
            }
        }
    }
}

void Server::acceptAll(int64_t now) {
    while (true) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
                // Out of descriptors: take the connection with the spare one
                // and close it, rather than leave it to spin in the queue.
                ::close(spareFd_);
                int dropped = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) ::close(dropped);
                spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return;  // EAGAIN: none left
        }
        if (clients_.size() - shedding_ >= limits_.maxConnections) {
            shed(fd, peerName(sa), now);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel's share of replies a client does not read stays small
        // too (it doubles the figure for its own bookkeeping).
        int sendBuffer = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto c = std::make_unique<Client>(fd, peerName(sa), limits_, handler_, log_, now, &budget_);
        Client& ref = *c;
        clients_.emplace(fd, std::move(c));
        ref.interest = EPOLLIN;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) close(fd);
    }
}

void Server::shed(int fd, std::string peer, int64_t now) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 56\r\nConnection: close\r\n\r\n"
        "{\"error\":\"too many connections; try again in a moment\"}\n";
    [[maybe_unused]] auto w = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    if (shedding_ >= kMaxShedding) {
        ::close(fd);
        return;
    }
    // Closed at once, with the client's request unread, the connection
    // would be reset and the 503 most likely lost on its way. So, as after
    // any refusal, the write side is shut and what the client still sends
    // is read and dropped for a moment; a few such connections beside the
    // cap, no more.
    ::shutdown(fd, SHUT_WR);
    auto c = std::make_unique<Client>(fd, std::move(peer), limits_, handler_, log_, now, nullptr);
    c->lingerUntil = now + limits_.lingerMs;
    c->shed = true;
    c->interest = EPOLLIN;
    clients_.emplace(fd, std::move(c));
    ++shedding_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) close(fd);
}

void Server::serve(Client& c, uint32_t events, int64_t now) {
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (c.lingerUntil || c.conn.wantsInput())) {
        char buf[65536];
        // A bounded number of reads per wake-up, so one fast sender cannot
        // keep the others waiting; the rest is read on the next round.
        for (int round = 0; round < 16; ++round) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (!c.lingerUntil) c.conn.received(std::string_view(buf, static_cast<size_t>(n)), now);
                if (!c.lingerUntil && !c.conn.wantsInput()) break;
                continue;
            }
            if (n == 0) {
                if (c.lingerUntil) return close(c.fd);
                c.conn.peerClosed(now);
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return close(c.fd);
            }
            break;
        }
    }
    if (!c.lingerUntil) settle(c, now);
}

void Server::takeTurns(int64_t now) {
    std::vector<int> round;
    round.swap(turns_);
    const int64_t start = nowMs();
    size_t i = 0;
    for (; i < round.size(); ++i) {
        // A long round waits for a look at new events: a new client is not
        // kept behind the turns of hundreds of others.
        if (i > 0 && nowMs() - start >= kRoundMs) break;
        int fd = round[i];
        auto it = clients_.find(fd);
        if (it == clients_.end() || !it->second->queued) continue;
        Client& c = *it->second;
        c.queued = false;
        c.conn.resume(now);
        settle(c, now);
    }
    // Those left go first next time, before any queued meanwhile.
    turns_.insert(turns_.begin(), round.begin() + static_cast<std::ptrdiff_t>(i), round.end());
}

void Server::settle(Client& c, int64_t now) {
    while (!c.conn.pending().empty()) {
        auto out = c.conn.pending();
        ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.conn.sent(static_cast<size_t>(n), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return close(c.fd);
    }
    if (c.conn.closing() && c.conn.pending().empty()) {
        if (!c.conn.lingers()) return close(c.fd);
        ::shutdown(c.fd, SHUT_WR);
        c.lingerUntil = now + limits_.lingerMs;
    }
    // The next request waits for a turn, and for the client to take the
    // replies before it; the sweep looks again at those it is slow to take.
    if (!c.queued && c.conn.pending().empty() && c.conn.waiting() && taken(c.fd)) {
        c.queued = true;
        turns_.push_back(c.fd);
    }
    uint32_t want = 0;
    if (c.lingerUntil || c.conn.wantsInput()) want |= EPOLLIN;
    if (!c.conn.pending().empty()) want |= EPOLLOUT;
    if (want != c.interest) {
        epoll_event ev{};
        ev.events = want;
        ev.data.fd = c.fd;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.interest = want;
    }
}

void Server::beginDrain(int64_t now) {
    if (listenFd_ >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        ::close(listenFd_);
        listenFd_ = -1;
    }
    std::vector<Client*> all;
    for (auto& [fd, c] : clients_) all.push_back(c.get());
    for (Client* c : all) {
        if (c->lingerUntil) continue;
        c->conn.drain();
        settle(*c, now);
    }
}

void Server::close(int fd) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    if (it->second->shed) --shedding_;
    clients_.erase(it);
}

}  // namespace sandbox::http
