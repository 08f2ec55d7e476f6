/*
 * Runs a real TCP server inside the test process, so a client under test speaks HTTP over a real
 * socket. One thread accepts connections and starts a worker for each, which loops: RequestReader
 * parses a request, the request is recorded, pick() looks up the scripted reply, and the reply is
 * written in one of several forms. Scripts, recordings, open descriptors and the stop flag sit
 * behind a single mutex, shared with the calls a test makes. Teardown depends on a strict order:
 * stop accepting, wake blocked workers, join them, and only then free the TLS context.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace qmtest {
namespace {

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

const char* reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 422: return "Unprocessable Entity";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// HTTP allows no body on these statuses. serve() then drops the scripted body and leaves out
// Content-Length, since a client would otherwise take stray bytes for the start of the next reply.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// Feeds deflate one piece at a time: first the prefix, then blocks of fill, each cut to what is
// left. With a 3-byte prefix and totalBytes 10, the first round takes 3 bytes and leaves 7, and
// the second takes 7 fill bytes and finishes. A total of 0 still runs one round, which yields a
// valid gzip stream of nothing.
std::string gzipOf(std::string_view prefix, char fill, size_t totalBytes) {
    z_stream zs{};
    // The 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead
    // of its own wrapper.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // One 1 MiB block is reused for the whole fill, so a huge body never has to exist in memory
    // uncompressed.
    const std::string fillBytes(1 << 20, fill);
    std::string out;
    char buf[1 << 16];
    size_t left = totalBytes;
    int rc;
    bool first = true;
    do {
        std::string_view piece = first ? prefix : std::string_view(fillBytes);
        first = false;
        piece = piece.substr(0, std::min(left, piece.size()));
        left -= piece.size();
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        zs.avail_in = static_cast<uInt>(piece.size());
        // A full output buffer means deflate may hold more output, so it is called again until it
        // leaves room in the buffer.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left > 0);
    deflateEnd(&zs);
    // Only the final result counts: Z_STREAM_END shows that the Z_FINISH round wrote the trailer.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

namespace {

// Makes a request line fit inside the JSON of the 404 reply: quotes and backslashes gain a
// backslash, and control characters are dropped rather than escaped.
std::string jsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out;
}

// One accepted connection, plain or TLS, with blocking reads and writes.
class Conn {
public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Returns the number of bytes read; 0 at the end of the stream or on error.
    size_t read(char* buf, size_t n) {
        for (;;) {
            if (ssl_) {
                int r = SSL_read(ssl_, buf, static_cast<int>(n));
                return r > 0 ? static_cast<size_t>(r) : 0;
            }
            ssize_t r = ::recv(fd_, buf, n, 0);
            // A signal that interrupts the call is not the end of the stream, so the read is tried
            // again.
            if (r < 0 && errno == EINTR) continue;
            return r > 0 ? static_cast<size_t>(r) : 0;
        }
    }
    // Loops because a send may take only part of the data. False means the peer is gone or the
    // connection failed, and some of the bytes may already have been sent.
    bool write(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (r <= 0) return false;
                data.remove_prefix(static_cast<size_t>(r));
                continue;
            }
            // MSG_NOSIGNAL turns a write to a closed peer into an error return. SSL_write has no
            // such flag, so the constructor ignores SIGPIPE for the TLS path.
            ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            data.remove_prefix(static_cast<size_t>(r));
        }
        return true;
    }

private:
    // Both handles are borrowed; finishConn() frees and closes them after the worker's loop ends.
    int fd_;
    SSL* ssl_;
};

// Reads one request off a connection, keeping what arrived beyond it.
class RequestReader {
public:
    explicit RequestReader(Conn& c) : conn_(c) {}

    // The next request, or nothing when the peer closed or sent garbage.
    // `expectContinue` is called when the client waits for "100 Continue".
    template <class F>
    std::optional<Recorded> next(bool& keepAlive, F expectContinue) {
        size_t end;
        // The search comes before any read, since an earlier read may already have brought in the
        // whole next request.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);

        Recorded r;
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // The first and last spaces bound the target. In "GET /a HTTP/1.1" they are at 3 and 6, so
        // the target is the 2 characters from 4. A line with fewer than two spaces is refused.
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
        r.method = requestLine.substr(0, sp1);
        r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string version = requestLine.substr(sp2 + 1);

        // A request without headers has no line end left in head, because the blank-line marker
        // was cut off; pos then starts at the end and the loop is skipped.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lower(trimOWS(line.substr(0, colon)));
            std::string value = trimOWS(line.substr(colon + 1));
            auto [it, fresh] = r.headers.emplace(name, value);
            // A repeated header is appended to the first one, so two "Accept" lines with a and b
            // are recorded as "a, b".
            if (!fresh) it->second += ", " + value;
        }

        std::string connection = lower(r.header("connection"));
        // HTTP/1.0 closes unless asked to keep the connection; later versions keep it unless told
        // to close.
        if (version == "HTTP/1.0") keepAlive = connection.find("keep-alive") != std::string::npos;
        else keepAlive = connection.find("close") == std::string::npos;

        // This must come before the body is read: the client may be holding the body back until it
        // sees the interim reply, and both sides would wait.
        if (lower(r.header("expect")) == "100-continue") expectContinue();

        if (lower(r.header("transfer-encoding")).find("chunked") != std::string::npos) {
            if (!readChunked(r.body)) return std::nullopt;
        } else if (r.has("content-length")) {
            // stoul throws on text that is not a number; serve() catches that and drops the
            // connection.
            size_t len = std::stoul(r.header("content-length"));
            while (buf_.size() < len) {
                if (!fill()) return std::nullopt;
            }
            r.body = buf_.substr(0, len);
            buf_.erase(0, len);
        }
        return r;
    }

private:
    bool fill() {
        char tmp[16384];
        size_t n = conn_.read(tmp, sizeof tmp);
        if (n == 0) return false;
        buf_.append(tmp, n);
        return true;
    }

    bool line(std::string& out) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        out = buf_.substr(0, e);
        buf_.erase(0, e + 2);
        return true;
    }

    // Each chunk is a hexadecimal size line, the data and a line end. Anything after ';' in the
    // size line is an extension and is ignored, so "1a;x" means 26 bytes.
    bool readChunked(std::string& body) {
        for (;;) {
            std::string sizeLine;
            if (!line(sizeLine)) return false;
            size_t size = std::stoul(sizeLine.substr(0, sizeLine.find(';')), nullptr, 16);
            if (size == 0) {
                // Trailers, then the empty line.
                std::string trailer;
                do {
                    if (!line(trailer)) return false;
                } while (!trailer.empty());
                return true;
            }
            // The extra 2 covers the line end after the data, which is erased with the chunk but
            // kept out of the body.
            while (buf_.size() < size + 2) {
                if (!fill()) return false;
            }
            body += buf_.substr(0, size);
            buf_.erase(0, size + 2);
        }
    }

    Conn& conn_;
    std::string buf_;
};

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    // ALPN lists prefix each name with its length, here 8. The list is static because the chosen
    // pointer refers into it after the callback returns, and sizeof minus 1 leaves out the
    // terminating zero byte.
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string Recorded::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Reply redirect(int status, std::string location) {
    Reply r = json(status, "{}");
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct FakeServer::Impl {
    int listenFd = -1;
    // The destructor writes a byte to the second end, which wakes the poll in acceptLoop(); poll
    // has no timeout, so it would otherwise sleep until a client came.
    int wakePipe[2] = {-1, -1};
    int port = 0;
    SSL_CTX* tls = nullptr;

    // Guards stopping, scripts, recorded, openFds and workers. It is not recursive, so pick(),
    // pause() and finishConn() must be called without it held.
    mutable std::mutex mu;
    std::condition_variable stopCv;
    bool stopping = false;
    std::map<std::string, std::deque<Reply>> scripts;
    std::vector<Recorded> recorded;
    // Descriptors the workers have not closed yet. The destructor shuts these down, so a number
    // must leave the set in the same locked step that closes it.
    std::set<int> openFds;
    std::vector<std::thread> workers;
    // Atomic, so connections() can read it without taking the mutex.
    std::atomic<int> accepted{0};
    std::thread acceptor;

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int index = ++accepted;
            // The stop check and the registration share one lock, so a connection accepted after
            // stopping was set is closed here instead of gaining a worker.
            std::lock_guard lock(mu);
            if (stopping) {
                ::close(fd);
                return;
            }
            openFds.insert(fd);
            workers.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    // Takes the front reply and removes it only when another is queued behind it. With A and B
    // scripted, the first request gets A and every later one gets B, until more are added.
    Reply pick(const std::string& method, const std::string& target) {
        std::lock_guard lock(mu);
        auto it = scripts.find(method + " " + target);
        if (it == scripts.end() || it->second.empty())
            return json(404, "{\"error\":\"unscripted " + jsonEscape(method + " " + target) + "\"}");
        Reply r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
    }

    // Waits `ms` unless the server is being torn down; false when it is.
    bool pause(int ms) {
        std::unique_lock lock(mu);
        // The predicate is also checked before waiting, so a stop that was signalled earlier still
        // ends the pause at once.
        return !stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    // Runs on the connection's own thread from handshake to close. The TLS handshake happens here
    // rather than in the accept thread, so a slow client does not hold up other connections.
    void serve(int fd, int index) {
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) <= 0) {
                ERR_clear_error();
                // The handshake never completed, so there is no session to close and clean is
                // false.
                finishConn(fd, ssl, false);
                return;
            }
        }
        Conn conn(fd, ssl);
        RequestReader reader(conn);
        bool clean = true;
        for (;;) {
            bool keepAlive = true;
            std::optional<Recorded> req;
            try {
                // A throw leaves req empty, so a malformed length ends the loop the same way as a
                // closed connection.
                req = reader.next(keepAlive, [&] { conn.write("HTTP/1.1 100 Continue\r\n\r\n"); });
            } catch (const std::exception&) {  // a malformed length: drop the connection
            }
            if (!req) break;
            req->connection = index;
            {
                // Recording happens before the reply is sent, so a test that has its answer will
                // find the request in requests(). The inner block releases the mutex before pick()
                // takes it.
                std::lock_guard lock(mu);
                recorded.push_back(*req);
            }
            Reply r = pick(req->method, req->target);
            // The delay comes first and so also applies to hangUp, raw and chunked replies. Where
            // several of those are set, hangUp wins over raw, and raw over chunkedFill.
            if (r.delayMs > 0 && !pause(r.delayMs)) {
                clean = false;
                break;
            }
            if (r.hangUp) break;
            if (!r.raw.empty()) {
                conn.write(r.raw);
                break;
            }
            if (r.chunkedFill != 0) {
                streamChunked(conn, r);
                break;
            }
            // The total equals the body's own size, so gzipOf() adds no fill.
            std::string body = r.gzip ? gzipOf(r.body, ' ', r.body.size()) : r.body;
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
            if (bodyless(r.status)) body.clear();
            else out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (r.gzip) out += "Content-Encoding: gzip\r\n";
            for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
            if (!keepAlive) out += "Connection: close\r\n";
            out += "\r\n";
            out += body;
            if (!conn.write(out) || !keepAlive) break;
        }
        finishConn(fd, ssl, clean);
    }

    void streamChunked(Conn& conn, const Reply& r) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!conn.write(head)) return;
        // The size line is hexadecimal: 10000 is 65536, the same as the 0x10000 data bytes that
        // follow.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        // A chunkedFill of 131072 sends two chunks and then the closing zero chunk. A negative one
        // has no end of its own: a failed write or the stop flag, checked after each chunk, ends
        // it.
        for (long long sent = 0; r.chunkedFill < 0 || sent < r.chunkedFill; sent += 0x10000) {
            if (!conn.write(chunk)) return;
            std::lock_guard lock(mu);
            if (stopping) return;
        }
        conn.write("0\r\n\r\n");
    }

    void finishConn(int fd, SSL* ssl, bool clean) {
        if (ssl) {
            // Sends the TLS close notice, so the client can tell a finished stream from a cut one.
            // It is skipped after a failed handshake or when teardown cut a delay short.
            if (clean) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard lock(mu);
        // Erasing and closing under one lock keeps the destructor from shutting down a number that
        // the system has already given to another descriptor.
        if (openFds.erase(fd)) ::close(fd);
    }
};

FakeServer::FakeServer(const ServerOptions& opts) : impl_(std::make_unique<Impl>()) {
    // A client that hangs up mid-reply must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    Impl& s = *impl_;
    if (!opts.certFile.empty() && !opts.keyFile.empty()) {
        s.tls = SSL_CTX_new(TLS_server_method());
        if (!s.tls || SSL_CTX_use_certificate_chain_file(s.tls, opts.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s.tls, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(s.tls) != 1)
            throw std::runtime_error("FakeServer: cannot load " + opts.certFile + " / " + opts.keyFile);
        SSL_CTX_set_alpn_select_cb(s.tls, alpnSelect, nullptr);
        if (opts.legacyTlsOnly) {
            // Recent OpenSSL rules out TLS 1.0 and 1.1 at its default security level, so the
            // version range below has no effect on its own without level 0.
            SSL_CTX_set_security_level(s.tls, 0);
            SSL_CTX_set_cipher_list(s.tls, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(s.tls, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(s.tls, TLS1_1_VERSION);
        }
    }
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so parallel tests do not collide; getsockname reads
    // back the choice.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listenFd, 64) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(s.wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("FakeServer: cannot listen: ") + std::strerror(errno));
    s.port = ntohs(addr.sin_port);
    // Started last, once the socket, pipe and port are set. Clients may connect even before the
    // thread runs, as the listening socket queues them.
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

// First ends the accept thread, then the workers. After the acceptor is joined no new worker can
// appear, so the list taken below is complete.
FakeServer::~FakeServer() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    s.stopCv.notify_all();
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(s.wakePipe[1], &b, 1);
    s.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mu);
        // Shutting down makes blocked reads and writes return, while the close itself stays with
        // the worker that owns the descriptor.
        for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that the joins run without the mutex; each worker needs it
        // in finishConn(), and joining under it would deadlock.
        workers.swap(s.workers);
    }
    for (auto& t : workers) t.join();
    ::close(s.listenFd);
    ::close(s.wakePipe[0]);
    ::close(s.wakePipe[1]);
    if (s.tls) SSL_CTX_free(s.tls);
}

std::string FakeServer::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeServer::port() const { return impl_->port; }

// Replies may be added while the server runs; they queue behind those already scripted for the
// same request.
void FakeServer::on(const std::string& method, const std::string& target, Reply r) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[method + " " + target].push_back(std::move(r));
}

std::vector<Recorded> FakeServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy made under the lock, so the caller can read it while workers go on recording.
    return impl_->recorded;
}

int FakeServer::connections() const { return impl_->accepted.load(); }

}  // namespace qmtest
