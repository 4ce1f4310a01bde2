// A hostile appliance for tests: an HTTP server on 127.0.0.1 (a free port, said
// on standard output as "listening on <port>") that reads each request whole and
// answers every one the same way, as fast as the connection takes it, until the
// client goes or `--cap` bytes went out:
//   --mode chunk    a chunked answer whose one chunk-size line says 2^63 - 1 bytes,
//                   then event frames without end
//   --mode huge     a JSON answer announced at 3 GiB, then its body without end
//   --mode endless  a chunked JSON answer of ordinary chunks without end
//   --mode headers  a status line, then header lines without end
// It runs in a process of its own so that what it sends costs the test process
// nothing: a test reads the memory it holds itself.

#if defined(_WIN32)
int main() { return 1; }  // the tests that start it run where POSIX sockets are
#else

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string g_mode = "chunk";
long long g_cap = 4LL * 1024 * 1024 * 1024;

bool sendAll(int fd, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Reads the request's head and as much body as its Content-Length says.
bool readRequest(int fd)
{
    std::string head;
    char buffer[65536];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        head.append(buffer, size_t(n));
        end = head.find("\r\n\r\n");
    }
    long long length = 0;
    std::string lower = head.substr(0, end);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::atoll(lower.c_str() + at + 17);
    long long have = (long long)(head.size() - end - 4);
    while (have < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        have += n;
    }
    return true;
}

void serve(int fd)
{
    if (!readRequest(fd)) {
        ::close(fd);
        return;
    }
    std::string head;
    std::string piece;
    if (g_mode == "chunk") {
        head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
               "7fffffffffffffff\r\n";
        std::string frame = "event: token\ndata: \"x\"\n\n";
        while (piece.size() < 256 * 1024) piece += frame;
    } else if (g_mode == "huge") {
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3221225472\r\n\r\n[";
        while (piece.size() < 256 * 1024) piece += "0,";
    } else if (g_mode == "endless") {
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string body;
        while (body.size() < 16 * 1024) body += "0,";
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
        while (piece.size() < 256 * 1024) piece += size + body + "\r\n";
        head += std::string("1\r\n[\r\n");
    } else {
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        while (piece.size() < 64 * 1024) piece += line;
    }
    long long sent = 0;
    if (sendAll(fd, head)) {
        while (sent < g_cap && sendAll(fd, piece)) sent += (long long)piece.size();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mode") == 0) g_mode = argv[i + 1];
        if (std::strcmp(argv[i], "--cap") == 0) g_cap = std::atoll(argv[i + 1]);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return 1;
    if (::listen(listener, 16) != 0) return 1;
    socklen_t size = sizeof(address);
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) return 1;
    std::printf("listening on %d\n", int(ntohs(address.sin_port)));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}

#endif
