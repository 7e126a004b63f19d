/*
 * Turns the source of a network mount into the name its device is known by, so that two volumes
 * are one device when their names are equal. Split cuts the source into server and rest,
 * NetServerOf and NetShareOf put the pieces together again, and GroupedNetName picks between them
 * by mode.
 */
#include "topology/net_share.h"

#include <cctype>

namespace topology {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits `source` into its server and the rest that names the share:
// `*sep` is what stood between them ("/" for "//host/share", ":" for
// "host:path", "/" for a URL), `*rest` what follows it.
void Split(std::string_view source, std::string* server, std::string* prefix, std::string* sep,
           std::string* rest) {
  prefix->clear();
  sep->clear();
  rest->clear();
  std::string_view s = source;
  size_t scheme = s.find("://");
  if (scheme != std::string_view::npos && s.find('/') > scheme) {
    *prefix = std::string(s.substr(0, scheme + 3));
    s.remove_prefix(scheme + 3);
    size_t slash = s.find('/');
    *server = Lower(s.substr(0, slash));
    if (slash != std::string_view::npos) {
      *sep = "/";
      *rest = std::string(s.substr(slash + 1));
    }
    return;
  }
  if (s.substr(0, 2) == "//") {
    *prefix = "//";
    s.remove_prefix(2);
    size_t slash = s.find('/');
    *server = Lower(s.substr(0, slash));
    if (slash != std::string_view::npos) {
      *sep = "/";
      *rest = std::string(s.substr(slash + 1));
    }
    return;
  }
  size_t colon;
  // An IPv6 address has colons of its own, so the separating one is looked for after the bracket.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    colon = close == std::string_view::npos ? std::string_view::npos : s.find(':', close);
  } else {
    colon = s.find(':');
  }
  // A bare name keeps its case, and the empty `sep` tells NetShareOf that there is no share part.
  if (colon == std::string_view::npos) {
    *server = std::string(s);
    return;
  }
  std::string_view host = s.substr(0, colon);
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  *server = Lower(host);
  *sep = ":";
  *rest = std::string(s.substr(colon + 1));
}

}  // namespace

std::string NetServerOf(std::string_view source) {
  std::string server, prefix, sep, rest;
  Split(source, &server, &prefix, &sep, &rest);
  return server;
}

// "//Host/Share/sub" splits into "host" and "Share/sub" and ends as "//host/Share". Other sources
// lose only closing slashes, and a lone "/" stays, so "srv:/" remains the root export.
std::string NetShareOf(std::string_view source) {
  std::string server, prefix, sep, rest;
  Split(source, &server, &prefix, &sep, &rest);
  if (sep.empty()) return server;
  if (prefix == "//") {
    // An SMB share is the first component; what follows is a directory in it.
    rest = rest.substr(0, rest.find('/'));
  } else {
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
  }
  return prefix + server + sep + rest;
}

std::string GroupedNetName(std::string_view source, int mode) {
  switch (mode) {
    case kNetEachServer:
      return NetServerOf(source);
    case kNetAllOne:
      return "#COMMON#";
    default:
      return NetShareOf(source);
  }
}

}  // namespace topology
