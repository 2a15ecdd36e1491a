// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the cloud backends: one
// connection at a time, the handler writes raw response bytes, so tests can send what no real
// server would (short bodies, stalls, odd lengths). And a clock the tests move themselves, so that
// the client's limits and back-offs are tested without waiting for them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/clock.h"

namespace quenrith::test_support {

// Time that moves only when told: by advance(), by the client's back-offs (each sleep passes at
// once) and by `per_wait` at each of the client's waits for the network, which last at most a
// millisecond of real time. `on_wait` runs first at each of those waits: a test's step (the peer
// sends its next piece once enough time has passed, say), which says whether time may pass at this
// wait (not while a peer's thread has yet to take the request, say). Read and moved on the
// client's thread.
class ManualClock final : public http::Clock {
 public:
  explicit ManualClock(std::chrono::milliseconds per_wait = std::chrono::milliseconds(0))
      : per_wait_(per_wait) {}

  time_point now() override { return time_point(std::chrono::hours(1)) + elapsed_; }
  void sleep(std::chrono::milliseconds duration) override {
    slept_ += duration;
    advance(duration);
  }
  std::chrono::milliseconds network_wait(std::chrono::milliseconds duration) override {
    if (!on_wait || on_wait()) advance(per_wait_);
    return std::min(duration, std::chrono::milliseconds(1));
  }

  void advance(std::chrono::milliseconds duration) { elapsed_ += duration; }
  // Time since the clock was made, and the part of it that back-offs took.
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  std::chrono::milliseconds slept() const { return slept_; }

  std::function<bool()> on_wait;

 private:
  std::chrono::milliseconds per_wait_;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::milliseconds slept_{0};
};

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

// A peer whose answer follows a ManualClock: on each connection it sends `head` once `head_at` has
// passed since the connection's first step, then `piece` bytes of body every `interval` until
// `length` were sent (as chunks of that size when `chunked`; never, when `piece` is 0), and holds
// the connection open. It takes the clock's on_wait for its steps, so they run on the client's
// thread between its waits for the network; the clock stands still until the peer has a request,
// so that a slow server thread cannot look like a silent store.
class PacedPeer {
 public:
  struct Plan {
    std::string head;
    std::chrono::milliseconds head_at{0};
    std::size_t length = 0;
    std::size_t piece = 0;
    std::chrono::milliseconds interval{100};
    bool chunked = false;
  };

  PacedPeer(Plan plan, ManualClock& clock)
      : plan_(std::move(plan)),
        server_(
            [this](const TestServer::Connection& c, const RawRequest&, int) { return serve(c); }) {
    clock.on_wait = [this, &clock] { return step(clock.elapsed()); };
  }

  std::string url(std::string_view target) const { return server_.url(target); }
  const TestServer& server() const { return server_; }

 private:
  bool serve(const TestServer::Connection& c) {
    {
      std::lock_guard lock(mutex_);
      fd_ = c.fd;
      ++connection_;
    }
    c.stall();
    // The server closes the socket once this returns: no step may write to it after.
    std::lock_guard lock(mutex_);
    if (fd_ == c.fd) fd_ = -1;
    return false;
  }

  bool step(std::chrono::milliseconds now) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    if (stepped_connection_ != connection_) {
      stepped_connection_ = connection_;
      start_ = now;
      head_sent_ = false;
      sent_ = 0;
    }
    const auto at = now - start_;
    if (!head_sent_) {
      if (at < plan_.head_at) return true;
      write(plan_.head);
      head_sent_ = true;
      next_piece_ = at;
    }
    while (plan_.piece != 0 && sent_ < plan_.length && at >= next_piece_) {
      const std::size_t n = std::min(plan_.piece, plan_.length - sent_);
      std::string piece(n, 'p');
      if (plan_.chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        piece = size_line + piece + "\r\n";
      }
      sent_ += n;
      if (plan_.chunked && sent_ == plan_.length) piece += "0\r\n\r\n";
      write(piece);
      next_piece_ += plan_.interval;
    }
    return true;
  }

  void write(std::string_view bytes) const { TestServer::Connection{fd_, stopping_}.write(bytes); }

  Plan plan_;
  std::mutex mutex_;
  int fd_ = -1;
  int connection_ = 0;
  int stepped_connection_ = 0;
  std::chrono::milliseconds start_{0};
  bool head_sent_ = false;
  std::size_t sent_ = 0;
  std::chrono::milliseconds next_piece_{0};
  const std::atomic<bool> stopping_{false};
  TestServer server_;  // last: its thread stops before the rest goes
};

inline std::string http_response(int status, std::string_view body,
                                 std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace quenrith::test_support
