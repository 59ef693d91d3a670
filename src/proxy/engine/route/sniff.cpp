#include "proxy/engine/route/sniff.h"

#include "base/strings.h"

namespace wrenmoor::proxy::engine::route {
namespace {

constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                         "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.size() - 1 : close - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace

SniffResult SniffHttpHost(std::string_view bytes, std::string& domain) {
  bool method = false;
  for (auto m : kMethods) {
    auto n = std::min(bytes.size(), m.size());
    if (bytes.substr(0, n) == m.substr(0, n)) method = true;
  }
  if (!method) return SniffResult::kNotThisProtocol;
  auto head_end = bytes.find("\r\n\r\n");
  std::string_view head = head_end == std::string_view::npos ? bytes : bytes.substr(0, head_end);
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    if (next == std::string_view::npos && head_end == std::string_view::npos) break;  // the line may go on
    auto colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), "host")) {
      domain = base::ToLower(HostWithoutPort(base::TrimSpace(line.substr(colon + 1))));
      return domain.empty() ? SniffResult::kNotThisProtocol : SniffResult::kFound;
    }
    at = next;
  }
  return head_end == std::string_view::npos && bytes.size() < 8192 ? SniffResult::kNeedMore
                                                                   : SniffResult::kNotThisProtocol;
}

SniffResult SniffTlsServerName(std::string_view b, std::string& domain) {
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<std::size_t>((u8(i) << 8) | u8(i + 1)); };
  if (b.empty()) return SniffResult::kNeedMore;
  if (u8(0) != 0x16) return SniffResult::kNotThisProtocol;
  if (b.size() < 5) return SniffResult::kNeedMore;
  std::size_t record = u16(3);
  if (b.size() < 5 + record) return record > 16384 + 2048 ? SniffResult::kNotThisProtocol : SniffResult::kNeedMore;
  std::string_view hello = b.substr(5, record);
  b = hello;
  if (b.size() < 4 || u8(0) != 0x01) return SniffResult::kNotThisProtocol;
  std::size_t at = 4 + 2 + 32;  // type, length, version, random
  if (at + 1 > b.size()) return SniffResult::kNotThisProtocol;
  at += 1 + u8(at);  // session id
  if (at + 2 > b.size()) return SniffResult::kNotThisProtocol;
  at += 2 + u16(at);  // cipher suites
  if (at + 1 > b.size()) return SniffResult::kNotThisProtocol;
  at += 1 + u8(at);  // compression methods
  if (at + 2 > b.size()) return SniffResult::kNotThisProtocol;
  std::size_t end = std::min(b.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    std::size_t type = u16(at);
    std::size_t length = u16(at + 2);
    at += 4;
    if (at + length > end) break;
    if (type == 0 && length >= 5) {
      std::size_t name_length = u16(at + 3);
      if (u8(at + 2) == 0 && at + 5 + name_length <= end) {
        domain = base::ToLower(b.substr(at + 5, name_length));
        return SniffResult::kFound;
      }
    }
    at += length;
  }
  return SniffResult::kNotThisProtocol;
}

}  // namespace wrenmoor::proxy::engine::route
