#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace zv {

// Where a client connects and what it asks for, taken from an absolute http(s) or ws(s)
// address.
struct NetTarget {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // always set; the scheme's default when the address has none
  std::string host_header;  // the Host header: the host as written, ":port" when not default
  std::string path;         // origin-form: the path ("/" when empty) and the query

  // One key per scheme, host and port: connections are reused only under the same key.
  [[nodiscard]] std::string pool_key() const;
};

// The schemes an address may use, and the word its errors call it by ("URL",
// "WebSocket URL").
struct UrlSchemes {
  std::string_view plain;
  std::string_view tls;
  std::string_view noun;
};
inline constexpr UrlSchemes kHttpSchemes{"http", "https", "URL"};
inline constexpr UrlSchemes kWsSchemes{"ws", "wss", "WebSocket URL"};

// True when `url` parses and names a user (with or without a password) before its host.
bool has_user_info(std::string_view url);

// `url` as it may be printed: without its user information (what stands before the last "@"
// of its authority), whether it parses or not, since a password can hide in an address that
// does not ("http://bob:hun ter2@host" prints as "http://host").
std::string address_for_display(std::string_view url);

// Splits `url` into a target. Scheme names match without regard to case; an address that
// does not parse, has another scheme, has no host or names a user is an error that says which
// (never repeating the address, which may hold a password).
Result<NetTarget> parse_net_target(std::string_view url, const UrlSchemes& schemes);

}  // namespace zv
