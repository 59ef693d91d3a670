/*
 * Runs the ssh outbound against a real sshd on the loopback address. The fixture generates keys,
 * writes a server configuration and starts the daemon; each test then builds an outbound as JSON,
 * starts an engine with it and fetches a page from a local web server through the engine's SOCKS
 * port. The ssh-keygen, sshd and microsocks programs have to be installed.
 */
#include "proxy/engine/outbound/ssh/ssh.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Key files end in a newline, which would otherwise end up inside the quoted JSON value or add an
// empty last line when the key is split.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// openssh-server on a private port with a test host key; the user's key
// (with a passphrase) is the only one it accepts.
class SshPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dir_.path();
    // A fatal assertion in SetUp also skips the test body, so no test runs with half of its keys.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host").string()).c_str()), 0);
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N 'pass phrase' -f " + (d / "user").string()).c_str()), 0);
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (d / "other").string()).c_str()), 0);
    // Makes the generated user key the one that sshd accepts.
    std::filesystem::copy_file(d / "user.pub", d / "authorized_keys");
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    host_key_ = Trimmed(ReadFile(d / "host.pub"));
    other_host_key_ = Trimmed(ReadFile(d / "other.pub"));
    user_key_ = ReadFile(d / "user");
    // The login name is the account running the test, since an sshd without root rights cannot
    // switch to another user.
    user_ = ::getpwuid(::geteuid())->pw_name;
    // An sshd started as root refuses to run without its privilege separation directory.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    port_ = t::FreePort();
    std::ofstream(d / "sshd_config") << base::Sprintf(
        "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nAuthorizedKeysFile %s\nStrictModes no\n"
        "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel QUIET\n",
        port_, (d / "host").string(), (d / "sshd.pid").string(), (d / "authorized_keys").string());
    std::string error;
    ASSERT_TRUE(sshd_.Start({"/usr/sbin/sshd", "-D", "-f", (d / "sshd_config").string()}, port_, &error)) << error;
  }

  // `extra` is pasted straight after the user field, so it has to be empty or begin with a comma,
  // as the text from KeyAuth does.
  std::string Outbound(std::string_view extra, std::string_view detour = "") {
    return base::Sprintf(R"({"type":"ssh","tag":"ssh","server":"127.0.0.1","server_port":%d,"user":%q%s%s})", port_,
                         user_, extra, detour.empty() ? "" : base::Sprintf(R"(,"detour":%q)", detour));
  }
  std::string KeyAuth(std::string_view passphrase = "pass phrase") {
    return base::Sprintf(R"(,"private_key":%q,"private_key_passphrase":%q)", user_key_, passphrase);
  }

  // Members are destroyed in reverse order, so `sshd_` goes before the directory that holds its
  // configuration and keys.
  t::TempDir dir_;
  t::HttpServer web_;
  t::Peer sshd_;
  std::uint16_t port_ = 0;
  std::string host_key_;
  std::string other_host_key_;
  std::string user_key_;
  std::string user_;
};

TEST_F(SshPeer, PrivateKeyAndHostKeyChecks) {
  // The key as a list of lines works as well as the text.
  std::string lines = "[";
  for (const auto& line : base::Split(Trimmed(user_key_), "\n")) lines += base::Sprintf("%q,", line);
  // Overwrites the comma left by the loop: `["a","b",` becomes `["a","b"]`.
  lines.back() = ']';
  struct Case {
    std::string extra;
    bool carries;
  } cases[] = {
      {KeyAuth(), true},
      {KeyAuth() + base::Sprintf(R"(,"host_key":[%q])", host_key_), true},
      {base::Sprintf(R"(,"private_key":%s,"private_key_passphrase":"pass phrase")", lines), true},
      {KeyAuth() + R"(,"cipher":["aes256-ctr"],"mac":["hmac-sha2-256"],"kex_algorithm":["curve25519-sha256"])", true},
      {KeyAuth() + base::Sprintf(R"(,"host_key":[%q])", other_host_key_), false},
      {KeyAuth("wrong phrase"), false},
      {R"(,"password":"not the password")", false},
  };
  // A fresh engine for each case keeps one login from influencing the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.substr(0, 60));
    t::TestEngine engine;
    // A wrong host key, passphrase or password is no configuration error, so the engine starts in
    // every case. The refusal comes when the connection is dialed, and the client sees it as a
    // failed SOCKS handshake.
    ASSERT_FALSE(engine.Start("[" + Outbound(c.extra) + "]", "ssh"));
    auto response = t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k);
    if (c.carries) {
      EXPECT_TRUE(t::CarriedBody(response)) << response.substr(0, 80);
    } else {
      EXPECT_EQ(response, "socks handshake failed");
    }
  }
}

// Checks that the SSH transport itself travels through the outbound named by `detour`.
TEST_F(SshPeer, BehindASocks5Hop) {
  std::uint16_t socks_port = t::FreePort();
  t::Peer microsocks;
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, socks_port, &error))
      << error;
  t::TestEngine engine;
  ASSERT_FALSE(engine.Start(base::Sprintf(R"([{"type":"socks","tag":"hop","server":"127.0.0.1","server_port":%d},%s])",
                                          socks_port, Outbound(KeyAuth(), "hop")),
                            "ssh"));
  EXPECT_TRUE(t::CarriedBody(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k)));
  // With the hop gone the same fetch has to fail; if the outbound reached sshd directly, it would
  // still succeed. This relies on each dial opening a new SSH session, so the earlier one cannot
  // carry the request.
  microsocks.Stop();
  EXPECT_EQ(t::Socks5Fetch(engine.socks_port(), "127.0.0.1", web_.port(), t::kGet100k), "socks handshake failed");
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
