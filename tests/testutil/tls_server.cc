/*
 * Runs `openssl s_server` as a child process that serves https on loopback. The constructor makes
 * the certificate, picks a port, spawns the server and polls until it accepts connections; a
 * failure at any of these steps leaves pid_ at -1, which ok() reports. The destructor kills and
 * reaps a running child.
 */
#include "testutil/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testutil/http_server.h"
#include "testutil/testutil.h"

extern char** environ;

namespace testutil {

namespace {

// Makes one plain TCP connection without a TLS handshake, so true means only that something
// listens on the port.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string& dir) {
  cert_ = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  // Url() names the host by address, which clients match against the IP subjectAltName rather than
  // the CN.
  RunResult made = Shell(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert_ + "' 2>&1");
  if (made.status != 0) return;
  port_ = HttpTestServer::FreePort();
  std::vector<std::string> argv = {
      "openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
      "-cert",   cert_,      "-key",   key};
  // These pointers borrow the strings in argv, which must stay unchanged until the spawn; the null
  // ends the list.
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  pid_ = pid;
  // The child binds its port some time after the spawn, hence the retries every 20 ms for about 10
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TlsTestServer::~TlsTestServer() {
  // After a failed start pid_ is -1, and kill(-1, SIGKILL) would hit every process the caller may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

std::string TlsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testutil
