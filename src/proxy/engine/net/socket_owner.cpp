#include "proxy/engine/net/socket_owner.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/sock_diag.h"

namespace wrenmoor::proxy::engine::net {
namespace {

namespace ip = boost::asio::ip;

ip::address Plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool Hex(std::string_view text, std::uint32_t& out) {
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each group of
// eight digits is one 32-bit word of the address in the machine's byte
// order, the port in hex.
std::optional<ip::tcp::endpoint> ParseEndpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!Hex(text.substr(colon + 1), port) || port > 0xffff) return std::nullopt;
  if (address.size() == 8) {
    std::uint32_t word = 0;
    if (!Hex(address, word)) return std::nullopt;
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &word, sizeof word);
    return ip::tcp::endpoint(ip::address_v4(bytes), static_cast<unsigned short>(port));
  }
  if (address.size() == 32) {
    ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint32_t word = 0;
      if (!Hex(address.substr(i * 8, 8), word)) return std::nullopt;
      std::memcpy(bytes.data() + i * 4, &word, sizeof word);
    }
    return ip::tcp::endpoint(ip::address_v6(bytes), static_cast<unsigned short>(port));
  }
  return std::nullopt;
}

bool Same(const ip::tcp::endpoint& a, const ip::tcp::endpoint& b) {
  return a.port() == b.port() && Plain(a.address()) == Plain(b.address());
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The owner of the live socket with the own address `self` and the remote
// address `remote` in a table in the form of /proc/net/tcp or tcp6.
std::optional<uid_t> SocketOwnerInTable(std::string_view table, const ip::tcp::endpoint& self,
                                        const ip::tcp::endpoint& remote) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
  constexpr std::size_t kLocal = 1, kRemote = 2, kUid = 7, kInode = 9;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = Fields(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() <= kInode) continue;
    const auto own = ParseEndpoint(fields[kLocal]);
    const auto other = ParseEndpoint(fields[kRemote]);
    if (!own || !other || !Same(*own, self) || !Same(*other, remote)) continue;
    // A socket without an inode is no longer anybody's (closed, waiting).
    if (fields[kInode] == "0") continue;
    std::uint32_t uid = 0;
    const auto res = std::from_chars(fields[kUid].data(), fields[kUid].data() + fields[kUid].size(), uid);
    if (res.ec != std::errc()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

#if defined(__linux__)
// What the kernel's socket diagnostics say about one socket.
enum class Answer { kOwner, kNoSocket, kUnanswered };

base::TcpSocketEnd EndOf(const ip::address& address, unsigned short port) {
  base::TcpSocketEnd end;
  end.port = port;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  }
  return end;
}

// Asks the kernel for the one socket whose own address is `self` and
// whose remote address is `remote` (a lookup by address, where the text
// tables list every socket of the machine). kUnanswered when the kernel
// has no socket diagnostics for us.
Answer AskKernel(const ip::tcp::endpoint& self, const ip::tcp::endpoint& remote, uid_t& owner) {
  const ip::address own = Plain(self.address());
  const ip::address other = Plain(remote.address());
  if (own.is_v4() != other.is_v4()) return Answer::kNoSocket;
  base::TcpSocketQuery query;
  query.family = own.is_v4() ? AF_INET : AF_INET6;
  query.lookup = true;
  query.local = EndOf(own, self.port());
  query.remote = EndOf(other, remote.port());
  const auto sockets = base::QueryTcpSockets(query);
  if (!sockets) return Answer::kUnanswered;
  // The lookup falls back to a listening socket on the address; and a
  // socket without an inode is no longer anybody's (closed, waiting).
  for (const auto& found : *sockets) {
    if (found.state != TCP_LISTEN && found.inode != 0 && found.remote.port == remote.port()) {
      owner = static_cast<uid_t>(found.uid);
      return Answer::kOwner;
    }
  }
  return Answer::kNoSocket;
}
#endif

}  // namespace

std::optional<uid_t> PeerSocketOwner(const ip::tcp::endpoint& local, const ip::tcp::endpoint& peer) {
#if defined(__linux__)
  uid_t owner = 0;
  switch (AskKernel(peer, local, owner)) {
    case Answer::kOwner:
      return owner;
    case Answer::kNoSocket:
      return std::nullopt;
    case Answer::kUnanswered:
      break;
  }
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto owner = SocketOwnerInTable(table, peer, local)) return owner;
  }
  return std::nullopt;
#else
#error "PeerSocketOwner needs this platform's socket table"
#endif
}

}  // namespace wrenmoor::proxy::engine::net
