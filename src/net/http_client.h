// A small HTTP client on libcurl: sends one request with a body and returns
// the reply. The web hooks that end a run use it.
//
// HttpRequest is synchronous and may be called from any thread; calls share
// nothing but the user agent text, made once. TLS certificates are always
// verified, HTTP/2 is used where the server offers it, proxies come from the
// environment (http_proxy, https_proxy, no_proxy) only, and redirects are
// not followed.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// Request options.
constexpr int kHttpGet = 0x2;    // GET (without the body) instead of POST
constexpr int kHttpTls = 0x4;    // https on port 443 when the target has no scheme
constexpr int kHttpForm = 0x20;  // form content type instead of JSON
// Largest reply taken.
constexpr size_t kMaxHttpReply = 0x1400000;

struct HttpControl {
  // Limit for the whole request, connecting included; 0 for none.
  int timeout_ms = 0;
  // When another thread sets it, the request stops (with curl's "aborted
  // by callback" error).
  const std::atomic<bool>* cancel = nullptr;
  // A file of certificates to trust instead of the system's.
  std::string ca_file;
};

// Sends one request and returns the HTTP status, or 0 when no response was
// obtained. `target` is a full URL (http or https, with or without a port;
// `path` is then ignored) or a host name, with `path` the path on it and the
// scheme from kHttpTls (options 0 means kHttpTls). On failure `*err` is one
// of "URL parse err %d", "InternetOpen err %d", "HttpOpenRequest err %d",
// "HttpSendRequest err %d" (no response), "InternetReadFile err %d" (the
// reply broke off after its status) or "vbuf grow err %d" (a reply larger
// than kMaxHttpReply), with curl's code, then ": " and curl's error text
// where it has one, and a final "\n"; the reply is then empty. The error
// text never holds the URL's path, query or credentials. A status of 400 or
// more is a response like any other: `*err` stays empty.
int HttpRequest(std::string_view target, std::string_view path, std::string_view body,
                std::string* reply, std::string* err, int options = 0,
                const HttpControl& ctl = HttpControl());

// "olx/VERSION (Linux RELEASE; MACHINE)".
const std::string& HttpUserAgent();

}  // namespace net
