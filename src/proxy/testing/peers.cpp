/*
 * Writes configuration, keys and served files into the caller's directory, then launches danted,
 * turnserver and nghttpd on loopback through their Peer members. A chosen port is free only at the
 * moment it is picked, so the coturn and nghttpd starts pick new ports and launch again, up to
 * five times, while dante gets a single try. Coturn counts as ready once its own sockets answer a
 * STUN request; the other two hand Peer their port instead. Start has to run before the ports or
 * the htdocs path mean anything.
 */
#include "proxy/testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/random.h"
#include "proxy/stun.h"
#include "proxy/testing/stun_responder.h"

namespace wrenmoor::proxy::testing {

bool Dante::Start(const std::filesystem::path& dir, std::string* error) {
  port_ = engine::testing::FreePort();
  auto config = dir / "danted.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before danted is launched to read it. The two user lines are written only when the tests run
  // as root.
  std::ofstream(config) << "logoutput: /dev/null\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "socksmethod: none\n"
                        << "clientmethod: none\n"
                        << (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: root\n" : "")
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                           "command: bind connect udpassociate bindreply udpreply }\n";
  return peer_.Start({"danted", "-f", config.string(), "-p", (dir / "danted.pid").string(), "-N", "1"}, port_, error);
}

namespace {

// Whether a STUN server on host:port answers a Binding request within
// 200 ms, with success or an error.
bool AnswersStun(const char* host, std::uint16_t port) {
  // Port 0 lets the kernel pick a free local port.
  std::uint16_t local = 0;
  int fd = BindUdp("127.0.0.1", local);
  if (fd < 0) return false;
  stun::TransactionID id{};
  // The random id ties a reply to this very request, so a stray datagram can't pass for an answer.
  base::RandomBytes(id.data(), id.size());
  std::string request = stun::BindingRequest(id, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &to.sin_addr);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool answered = false;
  pollfd p{fd, POLLIN, 0};
  while (!answered && ::poll(&p, 1, 200) > 0) {
    char buffer[2048];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    auto message = stun::Parse(std::string_view(buffer, static_cast<std::size_t>(n)));
    // Only the id is compared, not the message type. That is why the 401 of a kAuthenticated
    // server counts as an answer too. A datagram that doesn't parse or carries another id leads to
    // another wait.
    answered = message && message->id == id;
  }
  ::close(fd);
  return answered;
}

}  // namespace

bool Coturn::Start(const std::filesystem::path& dir, Mode mode, std::string* error) {
  // coturn keeps running when one of its listeners cannot bind, so every
  // listener is asked before the server counts as started.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Having no free pair ends the start at once; only a failed launch leads to another attempt.
    if (!FreeUdpPortPair(port_, alt_port_)) {
      *error = "no free UDP ports on 127.0.0.1 and 127.0.0.2";
      return false;
    }
    auto config = dir / "turnserver.conf";
    // Opening truncates the file, so an attempt leaves no lines of the one before it, whose ports
    // differ.
    std::ofstream out(config);
    out << "listening-ip=127.0.0.1\n"
        << "listening-ip=127.0.0.2\n"
        << "listening-port=" << port_ << "\n"
        << "alt-listening-port=" << alt_port_ << "\n"
        << "stun-only\nno-tcp\nno-tls\nno-dtls\nno-cli\n"
        << "log-file=stdout\nsimple-log\n"
        << "pidfile=" << (dir / "turnserver.pid").string() << "\n"
        << "userdb=" << (dir / "turndb").string() << "\n";
    if (mode == Mode::kPlain) out << "no-rfc5780\n";
    if (mode == Mode::kAuthenticated) out << "secure-stun\nlt-cred-mech\nuser=probe:probe\nrealm=probe.test\n";
    // This stream lives until the end of the loop body, so without the explicit close turnserver
    // could read a file whose last lines are still in the buffer.
    out.close();
    auto ready = [this, mode] {
      // The plain mode is asked on the primary address alone. The other modes need both addresses
      // on both ports, and the first silent one makes the check false.
      if (mode == Mode::kPlain) return AnswersStun("127.0.0.1", port_);
      return AnswersStun("127.0.0.1", port_) && AnswersStun("127.0.0.1", alt_port_) &&
             AnswersStun("127.0.0.2", port_) && AnswersStun("127.0.0.2", alt_port_);
    };
    if (peer_.Start({"turnserver", "-c", config.string()}, ready, error)) return true;
  }
  return false;
}

bool Nghttpd::Start(const std::filesystem::path& dir, const base::testing::TestCertificates& certificates,
                    std::string* error) {
  htdocs_ = dir / "htdocs";
  std::filesystem::create_directories(htdocs_);
  std::ofstream(dir / "nghttpd.key") << certificates.server_key_pem;
  std::ofstream(dir / "nghttpd.crt") << certificates.server_cert_pem;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The key and certificate stay the same across attempts; only the port is new.
    port_ = engine::testing::FreePort();
    if (peer_.Start({"nghttpd", "--address=127.0.0.1", "--htdocs=" + htdocs_.string(), "--echo-upload",
                     std::to_string(port_), (dir / "nghttpd.key").string(), (dir / "nghttpd.crt").string()},
                    port_, error)) {
      return true;
    }
  }
  return false;
}

void Nghttpd::Serve(std::string_view path, std::string_view content) const {
  // relative_path drops the leading slash: "/a/b.txt" becomes "a/b.txt" below htdocs. Appending
  // the absolute path instead would replace htdocs_ altogether. Start must have set htdocs_
  // before.
  auto file = htdocs_ / std::filesystem::path(path).relative_path();
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace wrenmoor::proxy::testing
