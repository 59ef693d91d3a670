// Format detection, the Netscape cookies.txt reader and writer, and header
// text.
#include <cmath>
#include <cstdint>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cookie/cookie.h"
#include "cookie/internal.h"

namespace wrenmoor::cookie {

const base::Error ErrInvalidCookieInput = base::Error::New("invalid cookie input");

namespace internal {

std::string_view Prepared(std::string_view text) noexcept {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return base::TrimSpace(text);
}

bool HasControl(std::string_view s, bool nul) noexcept {
  for (char c : s) {
    if (c == '\t' || c == '\r' || c == '\n' || (nul && c == '\0')) return true;
  }
  return false;
}

std::optional<std::int64_t> ParseExpirySeconds(std::string_view text) {
  auto v = base::ParseInt(text, 10, 64);
  if (!v || *v < 0 || *v > kMaxExpiry) return std::nullopt;
  return *v;
}

jsonutil::ParseLimits TextLimits() {
  jsonutil::ParseLimits limits;
  limits.max_bytes = std::size_t{256} << 20;
  return limits;
}

}  // namespace internal

namespace {

// "TRUE" or "FALSE" in any case: (is true, is valid).
std::pair<bool, bool> NetscapeFlag(std::string_view text) {
  if (base::EqualFold(text, "TRUE")) return {true, true};
  if (base::EqualFold(text, "FALSE")) return {false, true};
  return {false, false};
}

}  // namespace

namespace internal {

base::Result<std::vector<Cookie>> ParseNetscapeText(std::string_view text) {
  std::vector<Cookie> cookies;
  std::size_t line_no = 0;
  while (!text.empty() || line_no == 0) {
    ++line_no;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    bool http_only = false;
    if (line.starts_with("#HttpOnly_")) {
      line.remove_prefix(10);
      http_only = true;
    } else if (trimmed.starts_with('#')) {
      continue;
    }

    std::string_view fields[7];
    std::size_t count = 0;
    for (std::string_view rest = line;;) {
      std::size_t tab = rest.find('\t');
      if (count < 7) fields[count] = rest.substr(0, tab);
      ++count;
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (count != 7 || fields[5].empty()) {
      return base::Fail(
          base::Errorf("%w: Netscape line %d needs seven fields and a name", ErrInvalidCookieInput, line_no));
    }
    auto [subdomains, subdomain_flag_valid] = NetscapeFlag(fields[1]);
    auto [secure, secure_flag_valid] = NetscapeFlag(fields[3]);
    (void)subdomains;
    if (!subdomain_flag_valid || !secure_flag_valid || fields[0].empty() || !fields[2].starts_with('/')) {
      return base::Fail(
          base::Errorf("%w: Netscape line %d has invalid domain, path, or flags", ErrInvalidCookieInput, line_no));
    }
    auto expiry = ParseExpirySeconds(fields[4]);
    if (!expiry) {
      return base::Fail(base::Errorf("%w: Netscape line %d has invalid expiration", ErrInvalidCookieInput, line_no));
    }
    Cookie& c = cookies.emplace_back();
    c.domain = fields[0];
    c.path = fields[2];
    c.name = fields[5];
    c.value = fields[6];
    c.secure = secure;
    c.http_only = http_only;
    c.expiry_time = static_cast<double>(*expiry);
    c.session = *expiry == 0;
  }
  return cookies;
}

base::Result<std::vector<Cookie>> ParseHeaderText(std::string_view text, std::string_view default_domain) {
  std::vector<Cookie> cookies;
  for (std::string_view rest = text;;) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (!base::TrimSpace(piece).empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = base::TrimSpace(piece.substr(0, eq));
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(eq + 1));
      if (eq == std::string_view::npos || name.empty() || HasControl(name, false) || HasControl(value, false)) {
        return base::Fail(base::Errorf("%w: expected Name=Value pairs", ErrInvalidCookieInput));
      }
      Cookie& c = cookies.emplace_back();
      c.domain = default_domain;
      c.name = name;
      c.value = value;
      c.path = "/";
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return cookies;
}

}  // namespace internal

base::Result<std::vector<Cookie>> ParseText(std::string_view text, std::string_view format,
                                            std::string_view default_domain) {
  std::string_view whole = text;
  text = internal::Prepared(text);
  if (text.empty()) return std::vector<Cookie>{};
  std::string kind = base::ToLower(base::TrimSpace(format));
  if (kind.empty() || kind == "auto") {
    if (text.starts_with('[') || text.starts_with('{')) {
      kind = "json";
    } else if (text.find('\t') != std::string_view::npos || text.starts_with('#')) {
      kind = "netscape";
    } else {
      kind = "name=value";
    }
  }
  if (kind == "json") return internal::ParseJSONText(text, default_domain);
  if (kind == "netscape" || kind == "txt") {
    // Trimming the end would take the tab before an empty last value with
    // it; the reader skips blank lines itself.
    std::size_t start = static_cast<std::size_t>(text.data() - whole.data());
    return internal::ParseNetscapeText(whole.substr(start));
  }
  if (kind == "name=value" || kind == "header") return internal::ParseHeaderText(text, default_domain);
  return base::Fail(base::Errorf("%w: unsupported format", ErrInvalidCookieInput));
}

base::Result<std::string> NetscapeText(std::span<const Cookie> cookies) {
  std::string out = "# Netscape HTTP Cookie File\n# Generated by Wrenmoor\n\n";
  for (const Cookie& c : cookies) {
    if (c.domain.empty()) {
      return base::Fail(
          base::Errorf("%w: Netscape export needs a domain; set the profile's first tab URL", ErrInvalidCookieInput));
    }
    if (internal::HasControl(c.domain, false) || internal::HasControl(c.path, false) ||
        internal::HasControl(c.name, false) || internal::HasControl(c.value, false)) {
      return base::Fail(base::Errorf("%w: Netscape fields cannot contain tabs or newlines", ErrInvalidCookieInput));
    }
    double expiry = c.expiry_time;
    if (!std::isfinite(expiry) || expiry > static_cast<double>(internal::kMaxExpiry)) {
      return base::Fail(base::Errorf("%w: Netscape expiration is out of range", ErrInvalidCookieInput));
    }
    if (expiry < 0) expiry = 0;
    if (c.http_only) out += "#HttpOnly_";
    out += c.domain;
    out += c.domain.starts_with('.') ? "\tTRUE\t" : "\tFALSE\t";
    out += c.path;
    out += c.secure ? "\tTRUE\t" : "\tFALSE\t";
    out += base::FormatInt(static_cast<std::int64_t>(std::ceil(expiry)));
    out += '\t';
    out += c.name;
    out += '\t';
    out += c.value;
    out += '\n';
  }
  return out;
}

}  // namespace wrenmoor::cookie
