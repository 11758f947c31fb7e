#pragma once
// A plain blocking HTTP/1.1 client for tests: it sends the bytes it is given and shows every
// byte of the reply (status, headers in order, body), with every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::test {

struct RawReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
    std::string body;

    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

// One blocking TCP connection to the server, every wait bounded.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the peer closes, an error, or the deadline; returns what came.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(out, deadline) > 0) {}
        return out;
    }

    // True when the server has closed the connection (end of stream or reset) within the limit,
    // with nothing to read before that.
    bool closed_without_reply(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        ssize_t n = read_some(out, deadline);
        return n == 0 && out.empty() && last_closed_;
    }

    // One reply: the head, then the body by content-length (none for a reply to HEAD).
    std::optional<RawReply> read_reply(std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                                       bool head_only = false) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (read_some(pending_, deadline) <= 0) return std::nullopt;
        RawReply reply;
        std::string head = pending_.substr(0, head_end);
        pending_.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        reply.status = std::stoi(status_line.substr(9, 3));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers.emplace_back(name, value);
            pos = end + 2;
        }
        std::size_t length = 0;
        if (const std::string* cl = reply.header("content-length")) length = std::stoul(*cl);
        if (reply.status == 100 || head_only) return reply;
        while (pending_.size() < length)
            if (read_some(pending_, deadline) <= 0) return std::nullopt;
        reply.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return reply;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

private:
    // >0 bytes read, 0 closed or timed out, <0 error (counted as closed).
    ssize_t read_some(std::string& out, std::chrono::steady_clock::time_point deadline) {
        last_closed_ = false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) return 0;
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            last_closed_ = true;
            return 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
        return n;
    }

    int fd_ = -1;
    std::string pending_;
    bool last_closed_ = false;
};

// A request with the usual framing. Headers are given whole ("name: value").
inline std::string http_request(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers = {}, std::string_view body = {},
                                bool content_length = true) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (content_length && (!body.empty() || method == "POST"))
        r += "content-length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

// One request on a fresh connection to 127.0.0.1:port; nullopt when nothing could be read.
inline std::optional<RawReply> fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                     const std::vector<std::string>& headers = {}, std::string_view body = {}) {
    try {
        RawClient client(port);
        if (!client.send(http_request(method, target, headers, body))) return std::nullopt;
        return client.read_reply();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vemo::test
