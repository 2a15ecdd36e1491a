// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the cloud backends: one
// connection at a time, the handler writes raw response bytes, so tests can send what no real
// server would (short bodies, stalls, odd lengths).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenrith::test_support {

struct RawRequest {
  std::string head;  // request line and headers, up to the blank line
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for the client's tests. The handler
// writes the raw response and says whether the connection stays open.
class TestServer {
 public:
  struct Connection {
    int fd;
    const std::atomic<bool>& stopping;
    void write(std::string_view bytes) const {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // Ends the connection with a reset (RST) instead of an orderly close.
    void reset() const {
      linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      ::shutdown(fd, SHUT_RD);
    }
    // Holds the connection open, sending nothing, until the server stops or the peer leaves.
    void stall() const {
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
        }
      }
    }
  };
  using Handler = std::function<bool(const Connection&, const RawRequest&, int index)>;

  // `concurrent`: every connection is served on its own thread, so several transfers can be in
  // flight at once; otherwise one connection at a time.
  explicit TestServer(Handler handler, bool concurrent = false)
      : handler_(std::move(handler)), concurrent_(concurrent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    socklen_t length = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    stopping_ = true;
    thread_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listen_fd_);
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  int connections() const { return connections_; }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      if (concurrent_) {
        workers_.emplace_back([this, fd] {
          serve(fd);
          ::close(fd);
        });
        continue;
      }
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string pending;
    while (!stopping_) {
      RawRequest request;
      if (!read_request(fd, pending, request)) return;
      int index = 0;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        index = static_cast<int>(requests_.size()) - 1;
      }
      if (!handler_(Connection{fd, stopping_}, request, index)) return;
    }
  }

  bool read_more(int fd, std::string& pending) {
    char chunk[4096];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  bool read_request(int fd, std::string& pending, RawRequest& request) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, pending)) return false;
    }
    request.head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    std::size_t body_length = 0;
    const std::size_t at = request.head.find("Content-Length: ");
    if (at != std::string::npos) body_length = std::stoul(request.head.substr(at + 16));
    while (pending.size() < body_length) {
      if (!read_more(fd, pending)) return false;
    }
    request.body = pending.substr(0, body_length);
    pending.erase(0, body_length);
    return true;
  }

  Handler handler_;
  bool concurrent_ = false;
  std::vector<std::thread> workers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

inline std::string http_response(int status, std::string_view body,
                                 std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace quenrith::test_support
