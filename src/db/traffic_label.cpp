// Reduction of traffic proxy labels and addresses to safe display text. The
// address and URL rules follow the conventions of the labels' writers:
// host:port splitting where the port follows the last colon and an IPv6 host
// is bracketed, and URLs of the form scheme://[userinfo@]host[:port][/path].
#include <array>
#include <cstdint>
#include <optional>

#include "base/hex.h"
#include "base/strings.h"
#include "db/traffic.h"

namespace wrenmoor::db {
namespace {

using IP = std::array<std::uint8_t, 16>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// ---- IP addresses ------------------------------------------------------------

// Dotted decimal: four fields of one to three digits, 0 to 255, no leading
// zero.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  int fields = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && IsDigit(s[n])) {
      if (n == 3) return std::nullopt;
      value = value * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0') || fields == 4) return std::nullopt;
    out[fields++] = std::uint8_t(value);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
  }
  if (fields != 4) return std::nullopt;
  return out;
}

// Colon-separated hex groups with at most one "::" and an optional dotted
// IPv4 tail in place of the last two groups. Zones are not addresses here.
std::optional<IP> ParseIPv6(std::string_view s) {
  IP ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int v = base::HexDigitValue(s[off]);
      if (v < 0) break;
      if (off > 3) return std::nullopt;
      acc = acc * 16 + std::uint32_t(v);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      const auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      s = {};
      i += 4;
      break;
    }
    ip[i] = std::uint8_t(acc >> 8);
    ip[i + 1] = std::uint8_t(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::optional<IP> ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      const auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      IP ip{};
      ip[10] = ip[11] = 0xff;
      for (int k = 0; k < 4; ++k) ip[12 + k] = (*v4)[k];
      return ip;
    }
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

// Dotted decimal for IPv4 and IPv4-mapped addresses; otherwise lower-case
// hex groups with the first longest run of two or more zero groups as "::".
std::string FormatIP(const IP& ip) {
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int k = 0; k < 10 && mapped; ++k) mapped = ip[k] == 0;
  std::string out;
  if (mapped) {
    for (int k = 12; k < 16; ++k) {
      if (k > 12) out.push_back('.');
      out += std::to_string(ip[k]);
    }
    return out;
  }
  auto group = [&](int g) { return (unsigned(ip[2 * g]) << 8) | ip[2 * g + 1]; };
  int zero_start = -1, zero_len = 0;
  for (int g = 0; g < 8; ++g) {
    int e = g;
    while (e < 8 && group(e) == 0) ++e;
    if (e - g >= 2 && e - g > zero_len) {
      zero_start = g;
      zero_len = e - g;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int g = 0; g < 8; ++g) {
    if (g == zero_start) {
      out += "::";
      g += zero_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const unsigned v = group(g);
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

// ---- host and port -----------------------------------------------------------

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// The port follows the last colon; an IPv6 host must be bracketed.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  const std::size_t last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0, no_close_from = 0;
  if (!s.empty() && s[0] == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != last) return std::nullopt;
    host = s.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = s.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (s.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(last + 1)};
}

// A port of ASCII digits whose value lies in 1..65535.
bool ValidPort(std::string_view port) {
  if (port.empty() || !AllDigits(port)) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && AllDigits(port.substr(1));
}

// ---- URLs --------------------------------------------------------------------

enum class Escape { kHost, kZone, kOther };

// Characters a host may carry unescaped (ASCII only; bytes from 0x80 pass).
bool HostCharAllowed(unsigned char c) {
  if (IsAlpha(char(c)) || IsDigit(char(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(char(c)) != std::string_view::npos;
}

// Checks and removes percent escapes. In a host, escapes may only stand for
// bytes from 0x80 or for "%" itself; in a zone, for what a host may carry
// and the blank.
std::optional<std::string> Unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0)
        return std::nullopt;
      const bool percent = s.substr(i, 3) == "%25";
      const unsigned char v = std::uint8_t(base::HexDigitValue(s[i + 1]) << 4 | base::HexDigitValue(s[i + 2]));
      if (mode == Escape::kHost && base::HexDigitValue(s[i + 1]) < 8 && !percent) return std::nullopt;
      if (mode == Escape::kZone && !percent && v != ' ' && !HostCharAllowed(v)) return std::nullopt;
      out.push_back(char(v));
      i += 3;
      continue;
    }
    if (mode != Escape::kOther && c < 0x80 && !HostCharAllowed(c)) return std::nullopt;
    out.push_back(char(c));
    ++i;
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    if (const std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Escape::kHost);
      auto b = Unescape(host.substr(zone, close - zone), Escape::kZone);
      auto c = Unescape(host.substr(close), Escape::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Escape::kHost);
}

struct URL {
  std::string scheme;  // lower case
  std::string host;    // host with optional port, brackets kept
  std::string_view Hostname() const { return Split().host; }
  std::string_view Port() const { return Split().port; }

 private:
  HostPort Split() const {
    std::string_view h = host, port;
    if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return {h, port};
  }
};

std::optional<URL> ParseURL(std::string_view raw) {
  std::string_view fragment;
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (!Unescape(fragment, Escape::kOther)) return std::nullopt;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }

  URL url;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      url.scheme = base::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) return url;  // opaque: no host
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo) || !Unescape(userinfo, Escape::kOther)) return std::nullopt;
    }
    url.host = std::move(*host);
  }
  if (!Unescape(rest, Escape::kOther)) return std::nullopt;
  return url;
}

bool ContainsUnsafe(std::string_view host) {
  static constexpr std::string_view kUnsafe{"@/?#\\\0\r\n\t ", 10};
  return host.find_first_of(kUnsafe) != std::string_view::npos;
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string Bracketed(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

bool IsFixedLabel(std::string_view v) { return v == kTrafficLabelSavedProxy || v == kTrafficLabelDirect; }

// The hops of a label around " → ".
std::vector<std::string> Hops(std::string_view label) { return base::Split(label, kTrafficHopSeparator); }

}  // namespace

std::string TrafficProxyHost(std::string_view text) {
  const std::string_view v = base::TrimSpace(text);
  if (v.empty() || IsFixedLabel(v)) return "";
  if (const auto ip = ParseIP(TrimBrackets(v))) return FormatIP(*ip);

  std::string host;
  if (v.find("://") != std::string_view::npos) {
    const auto url = ParseURL(v);
    if (!url || url->Hostname().empty()) return "";
    host = url->Hostname();
  } else if (const auto hp = SplitHostPort(v)) {
    if (!ValidPort(hp->port)) return "";
    host = hp->host;
  } else {
    host = v;
  }
  if (ContainsUnsafe(host)) return "";
  if (host.find(':') != std::string::npos && !ParseIP(host)) return "";
  return host;
}

std::string SafeTrafficProxyHistoryLabel(std::string_view label) {
  const std::string_view v = base::TrimSpace(label);
  if (v.empty() || IsFixedLabel(v)) return std::string(v);
  std::vector<std::string> out;
  for (const std::string& raw_hop : Hops(v)) {
    const std::string_view hop = base::TrimSpace(raw_hop);
    const std::string host = TrafficProxyHost(hop);
    if (host.empty()) return "";
    if (hop.find("://") == std::string_view::npos) {
      if (const auto hp = SplitHostPort(hop)) {
        if (!ValidPort(hp->port)) return "";
        out.push_back(Bracketed(host) + ":" + std::string(hp->port));
      } else {
        out.emplace_back(hop);
      }
      continue;
    }
    const auto url = ParseURL(hop);
    if (!url) return "";
    std::string safe = url->scheme + "://" + Bracketed(host);
    if (const std::string_view port = url->Port(); !port.empty()) {
      if (!ValidPort(port)) return "";
      safe += ":";
      safe += port;
    }
    out.push_back(std::move(safe));
  }
  return base::Join(out, kTrafficHopSeparator);
}

std::string TrafficProxyHistoryAddress(std::string_view label) {
  std::vector<std::string> hosts;
  for (const std::string& hop : Hops(label)) {
    std::string host = TrafficProxyHost(hop);
    if (host.empty()) return "";
    hosts.push_back(std::move(host));
  }
  return base::Join(hosts, kTrafficHopSeparator);
}

}  // namespace wrenmoor::db
