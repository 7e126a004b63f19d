// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// and answers as the test says. Connections are served one at a time on a
// thread of its own, which stops when the server is destroyed or, at the
// latest, after `lifetime_ms`, so that a test never leaves it running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class HttpTestServer {
 public:
  enum class Mode {
    kAnswer,       // "HTTP/1.1 <status>" with the reply body
    kNeverAnswer,  // reads the request and keeps the connection silent
    kSlow,         // sends the status line, then one byte every 200 ms
    kReset,        // reads the request and resets the connection
  };
  struct Request {
    std::string method, target, headers, body;
  };

  explicit HttpTestServer(Mode mode = Mode::kAnswer, int status = 200,
                          std::string reply_body = "ok", int lifetime_ms = 60000);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/hook") const;
  // The requests received so far, once `n` have come or `timeout_ms` passed.
  std::vector<Request> Requests(size_t n = 1, int timeout_ms = 5000);

  // A port on 127.0.0.1 that nothing listens on (bound and closed again).
  static int FreePort();

 private:
  void Serve();
  void Handle(int fd);
  bool Stopping();

  Mode mode_;
  int status_;
  std::string reply_body_;
  std::chrono::steady_clock::time_point end_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace testutil
