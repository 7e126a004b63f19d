// Names of network volumes as devices: which mounts count as one device
// depends on the grouping mode (the setting netdrv_mode).
//
// Pure functions of the mount source; any thread.
#pragma once

#include <string>
#include <string_view>

namespace topology {

// Grouping modes of network volumes.
constexpr int kNetEachShare = 0;   // each share (export) is a device of its own
constexpr int kNetEachServer = 1;  // all shares of one server are one device
constexpr int kNetAllOne = 2;      // every network volume is one device

// The server part of a network mount source, in lower case:
// "//Host/share" -> "host", "host:/export" -> "host", "user@host:dir" ->
// "host", "[fe80::1]:/x" -> "[fe80::1]", "https://host/dav" -> "host". A
// source without one (a 9p tag) is its own server.
std::string NetServerOf(std::string_view source);

// The share part: "//host/share/sub" -> "//host/share", "host:/export/x" ->
// "host:/export/x" (an export is named whole), "user@host:dir" ->
// "host:dir", "https://host/dav/" -> "https://host/dav"; the server part in
// lower case, the rest as it stands.
std::string NetShareOf(std::string_view source);

// The name that identifies the device of a network volume mounted from
// `source` under grouping `mode`: its share, its server, or one name shared
// by all ("#COMMON#"). Unknown modes group by share.
std::string GroupedNetName(std::string_view source, int mode);

}  // namespace topology
