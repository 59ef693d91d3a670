#include "proxy/url.h"

#include <algorithm>

#include "base/hex.h"
#include "base/sprintf.h"

namespace wrenmoor::proxy {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) { return base::HexDigitValue(c) >= 0; }

bool OneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

bool ShouldEscape(unsigned char c, URLPart part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Hosts allow the sub-delimiters, the colon of a port and the brackets of
  // an IPv6 address, and < > " which they could not escape.
  if ((part == URLPart::kHost || part == URLPart::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (OneOf(c, "-_.~")) return false;
  // The reserved characters each part may keep.
  if (OneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case URLPart::kPath:
        return c == '?';
      case URLPart::kPathSegment:
        return OneOf(c, "/;,?");
      case URLPart::kUserPassword:
        return OneOf(c, "@/?:");
      case URLPart::kQueryComponent:
        return true;
      case URLPart::kFragment:
        return false;
      default:
        break;
    }
  }
  if (part == URLPart::kFragment && OneOf(c, "!()*")) return false;
  return true;
}

// Whether `s` is a valid escaped form for `part` (it may be used as it is).
bool ValidEncoded(std::string_view s, URLPart part) {
  for (unsigned char c : s) {
    // Sub-delimiters, ":" and "@" of RFC 3986's pchar, brackets and escapes.
    if (!OneOf(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, part)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (!OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// The host without port, and the port, as Go's URL methods split them.
void SplitHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port, p;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (host) *host = h;
  if (port) *port = p;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return base::Fail(base::Errorf("invalid port %q after host", colon_port));
    // A zone ("%25" and what follows up to the bracket) may escape more.
    if (auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      WRENMOOR_ASSIGN_OR_RETURN(std::string address, URLUnescape(host.substr(0, zone), URLPart::kHost));
      WRENMOOR_ASSIGN_OR_RETURN(std::string zone_text, URLUnescape(host.substr(zone, close - zone), URLPart::kZone));
      WRENMOOR_ASSIGN_OR_RETURN(std::string rest, URLUnescape(host.substr(close), URLPart::kHost));
      return address + zone_text + rest;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return base::Fail(base::Errorf("invalid port %q after host", colon_port));
  }
  return URLUnescape(host, URLPart::kHost);
}

base::Error ParseAuthority(std::string_view authority, URL& url) {
  const auto at = authority.rfind('@');
  WRENMOOR_ASSIGN_OR_RETURN(url.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::Error::New("net/url: invalid userinfo");
  URLUserinfo user;
  const auto colon = userinfo.find(':');
  WRENMOOR_ASSIGN_OR_RETURN(user.username, URLUnescape(userinfo.substr(0, colon), URLPart::kUserPassword));
  if (colon != std::string_view::npos) {
    WRENMOOR_ASSIGN_OR_RETURN(user.password, URLUnescape(userinfo.substr(colon + 1), URLPart::kUserPassword));
    user.password_set = true;
  }
  url.user = std::move(user);
  return {};
}

base::Error SetPath(URL& url, std::string_view escaped) {
  WRENMOOR_ASSIGN_OR_RETURN(url.path, URLUnescape(escaped, URLPart::kPath));
  url.raw_path = URLEscape(url.path, URLPart::kPath) == escaped ? std::string() : std::string(escaped);
  return {};
}

// Everything before the fragment.
base::Error ParseReference(std::string_view raw, URL& url) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Error::New("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      url.scheme.assign(raw.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    WRENMOOR_RETURN_IF_ERROR(ParseAuthority(authority, url));
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omit_host = true;
  }
  return SetPath(url, rest);
}

}  // namespace

std::string URLEscape(std::string_view s, URLPart part) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && part == URLPart::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

base::Result<std::string> URLUnescape(std::string_view s, URLPart part) {
  const bool in_host = part == URLPart::kHost || part == URLPart::kZone;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Fail(base::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      // A host may escape only non-ASCII bytes (and "%25" for a zone).
      if (part == URLPart::kHost && base::HexDigitValue(s[i + 1]) < 8 && escape != "%25") {
        return base::Fail(base::Errorf("invalid URL escape %q", escape));
      }
      if (part == URLPart::kZone) {
        const unsigned char v =
            static_cast<unsigned char>(base::HexDigitValue(s[i + 1]) << 4 | base::HexDigitValue(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, URLPart::kHost)) {
          return base::Fail(base::Errorf("invalid URL escape %q", escape));
        }
      }
      i += 3;
      continue;
    }
    if (in_host && static_cast<unsigned char>(s[i]) < 0x80 && ShouldEscape(static_cast<unsigned char>(s[i]), part)) {
      return base::Fail(base::Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) << 4 | base::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == URLPart::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = URLUnescape(pair.substr(0, eq), URLPart::kQueryComponent);
    if (!key) continue;
    auto value =
        URLUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), URLPart::kQueryComponent);
    if (!value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = URLEscape(key, URLPart::kQueryComponent);
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += URLEscape(value, URLPart::kQueryComponent);
    }
  }
  return out;
}

std::string FirstQueryValue(const QueryValues& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string URL::Hostname() const {
  std::string h;
  SplitHostPort(host, &h, nullptr);
  return h;
}

std::string URL::Port() const {
  std::string p;
  SplitHostPort(host, nullptr, &p);
  return p;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, URLPart::kPath)) {
    auto decoded = URLUnescape(raw_path, URLPart::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return URLEscape(path, URLPart::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, URLPart::kFragment)) {
    auto decoded = URLUnescape(raw_fragment, URLPart::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return URLEscape(fragment, URLPart::kFragment);
}

void URL::SetFragment(std::string_view decoded) {
  fragment.assign(decoded);
  raw_fragment.clear();
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += URLEscape(user->username, URLPart::kUserPassword);
        if (user->password_set) {
          out.push_back(':');
          out += URLEscape(user->password, URLPart::kUserPassword);
        }
        out.push_back('@');
      }
      out += URLEscape(host, URLPart::kHost);
    }
    const std::string escaped_path = EscapedPath();
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  const auto hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  URL url;
  if (auto err = ParseReference(before, url)) return base::Fail(base::Errorf("parse %q: %s", before, err.message()));
  if (hash == std::string_view::npos) return url;
  std::string_view raw_fragment = text.substr(hash + 1);
  if (raw_fragment.empty()) return url;
  auto fragment = URLUnescape(raw_fragment, URLPart::kFragment);
  if (!fragment) return base::Fail(base::Errorf("parse %q: %s", text, fragment.error().message()));
  url.fragment = std::move(*fragment);
  if (URLEscape(url.fragment, URLPart::kFragment) != raw_fragment) url.raw_fragment.assign(raw_fragment);
  return url;
}

}  // namespace wrenmoor::proxy
