// An https endpoint on 127.0.0.1 for tests: `openssl s_server` with a
// self-signed certificate made for the test. It answers "GET /" with its
// status page; it is ended when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <string>

namespace testutil {

class TlsTestServer {
 public:
  // Makes the key and certificate in `dir` and starts the server. ok() is
  // false when openssl is missing or the server did not come up.
  explicit TlsTestServer(const std::string& dir);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  // The certificate, which a client may be told to trust.
  const std::string& cert() const { return cert_; }
  std::string Url(const std::string& path = "/") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
};

}  // namespace testutil
