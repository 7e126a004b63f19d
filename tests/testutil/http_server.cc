/*
 * A single thread accepts loopback connections one after another, reads one request from each,
 * stores it under the mutex and replies as the chosen mode says. Test threads wait on the
 * condition variable for stored requests and get a copy of the list. The stop pipe and the end
 * time are the two ways to finish: the waiting loops poll in slices of at most 200 ms and test
 * both between slices, so the destructor's join does not have to wait for a client to act.
 */
#include "testutil/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testutil {

namespace {

// `*port` goes in as the wanted port and comes out as the bound one: with 0 the kernel picks a
// free port and getsockname() reads it back.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(*port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits up to `ms` for `fd` or the stop pipe; true when `fd` is ready.
bool WaitReadable(int fd, int stop_fd, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int n = poll(p, 2, ms);
  // A stop request wins over pending data. False therefore means timeout, error or stop, and
  // callers go back to test Stopping().
  return n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // Without MSG_NOSIGNAL a client that has hung up would raise SIGPIPE and end the whole test
    // process; this way send() just fails.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

HttpTestServer::HttpTestServer(Mode mode, int status, std::string reply_body, int lifetime_ms)
    : mode_(mode),
      status_(status),
      reply_body_(std::move(reply_body)),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms)) {
  listen_fd_ = Listen(&port_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread starts last because Serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Serve(); });
}

HttpTestServer::~HttpTestServer() {
  char b = 0;
  // Nobody reads this byte, so the pipe stays readable and every later poll of it sees the stop.
  ssize_t r = write(stop_pipe_[1], &b, 1);
  (void)r;
  // The join comes before the closes, since the thread polls these descriptors until it returns.
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

int HttpTestServer::FreePort() {
  int port = 0;
  int fd = Listen(&port);
  close(fd);
  return port;
}

std::string HttpTestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
  return requests_;
}

bool HttpTestServer::Stopping() {
  pollfd p = {stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0 || std::chrono::steady_clock::now() >= end_;
}

void HttpTestServer::Serve() {
  while (!Stopping()) {
    if (!WaitReadable(listen_fd_, stop_pipe_[0], 100)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

void HttpTestServer::Handle(int fd) {
  std::string in;
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[65536];
  while (!Stopping()) {
    // The request is complete once the head, the four-byte blank-line mark and the body are in:
    // with head_end 100 and Content-Length 20 that takes 124 bytes. Without a length header `want`
    // stays 0.
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    if (!WaitReadable(fd, stop_pipe_[0], 100)) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, size_t(n));
    // The search covers everything received so far, so a mark split between two recv() calls is
    // still found.
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        size_t at = head.find(key);
        if (at != std::string::npos) want = strtoul(head.c_str() + at + strlen(key), nullptr, 10);
      }
    }
  }
  if (head_end == std::string::npos) return;
  Request r;
  size_t line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  // The target lies between the first and last space: "POST /a HTTP/1.1" has them at 4 and 7,
  // which leaves the two characters "/a".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.headers = in.substr(line_end + 2, head_end - line_end - 2);
  r.body = in.substr(head_end + 4, want);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored before any reply is sent, so a client that has its answer will find its request in
    // the list.
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();

  switch (mode_) {
    case Mode::kAnswer:
      SendAll(fd, "HTTP/1.1 " + std::to_string(status_) +
                      " Status\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(reply_body_.size()) + "\r\n\r\n" + reply_body_);
      break;
    case Mode::kNeverAnswer:
      while (!Stopping()) {
        // What the client still sends is read and dropped; the read is how a hang-up is noticed.
        if (WaitReadable(fd, stop_pipe_[0], 100) && recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      break;
    case Mode::kSlow:
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
      while (!Stopping()) {
        if (!SendAll(fd, "x")) return;
        pollfd p = {stop_pipe_[0], POLLIN, 0};
        poll(&p, 1, 200);
      }
      break;
    case Mode::kReset: {
      // Linger on with zero seconds makes the close() in Serve() send a reset instead of an
      // orderly end.
      linger lg = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      break;
    }
  }
}

}  // namespace testutil
