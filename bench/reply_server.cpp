// A small loopback HTTP/1.1 server for the bench runner: it answers GET
// /api/v1/projects, /api/v1/whoami and /api/v1/projects/7 with the files
// bench_docgen wrote, and the paths of its routes.tsv with their status and
// file, with Content-Length and keep-alive, one client at a time. It prints
// its port and serves until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Opens at the end so that tellg gives the size. A file that can't be opened reports -1, which max
// turns into 0, so the result is an empty text rather than an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    // The stream still stands at the end from the size query; without this the read would get
    // nothing.
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// write may take only part of a large body, so the loop advances by what was taken until nothing
// is left.
bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

struct Reply {
    int status;
    std::string body;
};

// Answers requests on one connection until a read or write fails or the client closes. The caller
// keeps ownership of fd and closes it.
void serve(int fd, const std::map<std::string, Reply>& replies) {
    std::string in;
    char buf[65536];
    for (;;) {
        size_t end;
        // A request head may arrive in pieces, or several in one read, so bytes gather here until
        // the blank line shows up.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t k = ::read(fd, buf, sizeof buf);
            if (k <= 0) return;
            in.append(buf, static_cast<size_t>(k));
        }
        std::string head = in.substr(0, end);
        // Only this head and its four-byte terminator go; bytes of a following request stay for
        // the next round.
        in.erase(0, end + 4);
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        // For "GET /api/v1/whoami HTTP/1.1" the spaces are at 3 and 18, so 14 characters from 4 on
        // are the path. The method is not looked at. A head without a space gives an empty path.
        std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        static const std::string notFound = "{\"error\":\"not found\"}";
        auto it = replies.find(path);
        // A reference, so that a body of many megabytes is not copied for each request; notFound
        // is static to allow the same.
        const std::string& body = it != replies.end() ? it->second.body : notFound;
        std::string status = it != replies.end() ? std::to_string(it->second.status) + " X" : "404 Not Found";
        std::string header = "HTTP/1.1 " + status +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
        if (!sendAll(fd, header.data(), header.size()) || !sendAll(fd, body.data(), body.size())) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_reply_server DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    // Every body is loaded before the port is printed, so no disk reads fall into a client's
    // timings.
    std::map<std::string, Reply> replies{
        {"/api/v1/projects", {200, slurp(dir + "/projects.json")}},
        {"/api/v1/whoami", {200, slurp(dir + "/whoami.json")}},
        {"/api/v1/projects/7", {200, slurp(dir + "/project.json")}},
    };
    std::ifstream routes(dir + "/routes.tsv");
    std::string path, file;
    int status;
    // getline takes the path up to the tab, >> stops before the second tab and ignore() drops it,
    // leaving the file name. A path listed here replaces a fixed entry of the same name.
    while (std::getline(routes, path, '\t') && routes >> status && routes.ignore() && std::getline(routes, file))
        replies[path] = {status, slurp(dir + "/" + file)};
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed address, so the system picks a free one, which getsockname
    // writes back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("bench_reply_server");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    // Into a pipe stdout is buffered, and this process never exits by itself, so without the flush
    // the runner would wait for the port forever.
    std::fflush(stdout);
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c, replies);
        ::close(c);
    }
}
