/*
 * Turns one call into one libcurl transfer. HttpRequest parses the URL, refuses schemes other than
 * http and https, configures an easy handle and performs the transfer, while OnData fills the
 * caller's string and OnProgress reads the caller's cancel flag. The option calls share one result
 * code that keeps the first failure, so a single test before the transfer covers them. After a
 * failed transfer, parts of the URL are cut from curl's message and the partial reply is dropped.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <vector>

#include "os/system_info.h"
#include "util/console.h"
#include "util/debug.h"
#include "version.h"

namespace net {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One part of a parsed URL, or empty.
std::string UrlPart(CURLU* u, CURLUPart part) {
  // curl allocates this text and curl_free must release it, so a copy is returned. A part the URL
  // lacks gives an error code and becomes empty.
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || !p) return std::string();
  std::string s(p);
  curl_free(p);
  return s;
}

// Removes every occurrence of `secret` from `text`.
void Scrub(std::string* text, const std::string& secret) {
  // An empty part would be found at position 0 forever, and a one-character part such as the path
  // "/" would replace every slash in the message.
  if (secret.size() < 2) return;
  for (size_t at; (at = text->find(secret)) != std::string::npos;)
    text->replace(at, secret.size(), "...");
}

struct ReplySink {
  std::string* out;
  bool too_large = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  size_t len = size * n;
  // Tested before appending: a reply of exactly 20971520 bytes passes, one byte more sets the
  // flag. HttpRequest needs the flag because curl reports only a general write error.
  if (sink->out->size() + len > kMaxHttpReply) {
    sink->too_large = true;
    return 0;  // curl stops with a write error
  }
  sink->out->append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

// Concurrent first callers wait in call_once until curl's global setup is done. A failure is
// remembered, not retried.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace

const std::string& HttpUserAgent() {
  static const std::string agent = [] {
    // SystemText is "sysname release version... machine"; the version is
    // long and says nothing a server needs.
    std::string sys = os::SystemText();
    std::vector<std::string> words;
    // Repeated spaces give no empty words. "Linux 6.1.0 #1 SMP x86_64" ends up as "(Linux 6.1.0;
    // x86_64)".
    for (size_t i = 0; i < sys.size();) {
      size_t j = sys.find(' ', i);
      if (j == std::string::npos) j = sys.size();
      if (j > i) words.push_back(sys.substr(i, j - i));
      i = j + 1;
    }
    std::string s = "olx/" OLX_VERSION_TEXT;
    if (words.size() >= 3) s += " (" + words[0] + " " + words[1] + "; " + words.back() + ")";
    return s;
  }();
  return agent;
}

int HttpRequest(std::string_view target, std::string_view path, std::string_view body,
                std::string* reply, std::string* err, int options, const HttpControl& ctl) {
  reply->clear();
  err->clear();
  if (options == 0) options = kHttpTls;

  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) {
    *err = util::Format("URL parse err %d\n", int(CURLUE_OUT_OF_MEMORY));
    return 0;
  }
  std::string text;
  if (target.find("://") != std::string_view::npos) {
    text.assign(target);
  } else {
    text = (options & kHttpTls) ? "https://" : "http://";
    text += target;
    if (path.empty() || path[0] != '/') text += '/';
    text += path;
  }
  CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (uc != CURLUE_OK) {
    *err = util::Format("URL parse err %d\n", int(uc));
    return 0;
  }
  std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  // The parser also accepts other schemes that curl supports, such as ftp, so they are refused
  // here.
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
    DBG("Scheme not http/https\n");
    *err = util::Format("URL parse err %d\n", int(CURLUE_UNSUPPORTED_SCHEME));
    return 0;
  }
  const std::string host = UrlPart(url.get(), CURLUPART_HOST);
  const std::string full = UrlPart(url.get(), CURLUPART_URL);

  std::unique_ptr<CURL, CurlEasyFree> h(GlobalInit() ? curl_easy_init() : nullptr);
  if (!h) {
    *err = util::Format("InternetOpen err %d\n", int(CURLE_FAILED_INIT));
    return 0;
  }
  std::unique_ptr<curl_slist, CurlSlistFree> headers;
  // curl_slist_append returns the head of the list, which is the old pointer once the list has an
  // entry. Releasing before the reset keeps unique_ptr from freeing the list it is about to hold;
  // on failure the old list stays owned.
  auto add_header = [&headers](const char* line) {
    curl_slist* l = curl_slist_append(headers.get(), line);
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  char curl_err[CURL_ERROR_SIZE] = {0};
  ReplySink sink{reply};
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  CURL* c = h.get();
  set(curl_easy_setopt(c, CURLOPT_URL, full.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, HttpUserAgent().c_str()));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!ctl.ca_file.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, ctl.ca_file.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_err));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  if (ctl.timeout_ms > 0) {
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(ctl.timeout_ms)));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(ctl.timeout_ms)));
  }
  if (ctl.cancel) {
    set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress));
    set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(ctl.cancel)));
  }
  // curl does not copy the POST body, so `body` must stay valid until the transfer ends. Its size
  // is passed because a string_view need not end in a NUL.
  if (options & kHttpGet) {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else {
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()));
  }
  const bool headers_ok =
      add_header((options & kHttpForm) ? "Content-Type: application/x-www-form-urlencoded"
                                       : "Content-Type: application/json") &&
      // No "100 Continue" round trip before a larger body.
      add_header("Expect:");
  if (!headers_ok) set(CURLE_OUT_OF_MEMORY);
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  if (rc != CURLE_OK) {
    *err = util::Format("HttpOpenRequest err %d\n", int(rc));
    return 0;
  }

  DBG("HttpRequest: host=%s len=%zu\n", host.c_str(), body.size());
  rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  DBG("status=%ld\n", status);
  if (rc == CURLE_OK) return int(status);

  std::string detail = curl_err[0] ? curl_err : curl_easy_strerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    Scrub(&detail, UrlPart(url.get(), part));
  // The size test comes first because a status has normally arrived by then too. A timeout after
  // status 200 gives "InternetReadFile err 28", a refused connection "HttpSendRequest err 7".
  const char* what = sink.too_large ? "vbuf grow err"
                     : status != 0  ? "InternetReadFile err"
                                    : "HttpSendRequest err";
  *err = util::Format("%s %d: %s\n", what, int(rc), detail.c_str());
  reply->clear();
  // This can be 200 even though the transfer failed, so callers must look at `*err` as well.
  return int(status);
}

}  // namespace net
