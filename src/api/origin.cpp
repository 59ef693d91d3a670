#include "api/origin.h"

#include <unicode/uidna.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <memory>
#include <string>

#include "base/strconv.h"
#include "base/strings.h"

namespace wrenmoor::api {

namespace {

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

const UIDNA* Lookup() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return idna;
}

// The ASCII form of a host name, or false when IDNA refuses it. Lengths are
// checked by the caller.
bool ToASCII(std::string_view name, std::string& out) {
  const UIDNA* idna = Lookup();
  if (!idna) return false;
  std::string buf(name.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), buf.data(),
                                           static_cast<int32_t>(buf.size()), &info, &status);
  if (U_FAILURE(status)) return false;
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (info.errors & ~ignored) return false;
  buf.resize(static_cast<std::size_t>(n));
  out = std::move(buf);
  return true;
}

}  // namespace

bool ValidOriginHost(std::string_view host_port, std::string_view hostname) {
  if (!host_port.empty() && host_port.front() == '[') {
    if (hostname.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(hostname), ec);
    return !ec;
  }
  std::string ascii;
  if (!ToASCII(hostname, ascii)) return false;
  if (!ascii.empty() && ascii.back() == '.') ascii.pop_back();
  if (ascii.empty() || ascii.size() > 253) return false;
  for (const auto& label : base::Split(ascii, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

bool IsAllowedOrigin(std::string_view origin, bool remote_mode) {
  if (origin.empty() || base::TrimSpace(origin) != origin) return false;
  if (origin.find_first_of("?#") != std::string_view::npos) return false;

  // scheme "://" authority, nothing after it.
  const auto colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(origin[i], i == 0)) return false;
  }
  const std::string scheme = base::ToLower(origin.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // opaque or path form
  const std::string_view host_port = rest.substr(2);
  if (host_port.find('/') != std::string_view::npos) return false;  // a path, even "/"
  if (host_port.find('@') != std::string_view::npos) return false;  // user information

  std::string_view hostname;
  std::string_view port;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    hostname = host_port.substr(1, close - 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    const auto last = host_port.rfind(':');
    if (last != std::string_view::npos) {
      hostname = host_port.substr(0, last);
      port = host_port.substr(last + 1);
      has_port = true;
    } else {
      hostname = host_port;
    }
    if (hostname.find_first_of(":%[]") != std::string_view::npos) return false;
  }
  if (hostname.empty()) return false;
  if (has_port) {
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    auto n = base::ParseUint(port, 10, 64);
    if (!n || *n < 1 || *n > 65535) return false;
  }
  if (!ValidOriginHost(host_port, hostname)) return false;
  if (remote_mode) return true;
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "::1";
}

bool IsAllowedHost(std::string_view host, bool remote_mode) {
  // The origin rules check the form: a name or bracketed IPv6 address, an
  // optional port of 1 to 65535, nothing else.
  if (host.empty() || !IsAllowedOrigin("http://" + std::string(host), true)) return false;
  if (remote_mode) return true;
  std::string_view name = host;
  if (name.front() == '[') {
    name = name.substr(1, name.find(']') - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (base::EqualFold(name, "localhost")) return true;
  boost::system::error_code ec;
  if (host.front() == '[') {
    const auto v6 = boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec && v6.is_loopback();
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec && v4.is_loopback();
}

}  // namespace wrenmoor::api
