// What a test of the launch road gives a kernel, as a desktop session does:
// a private session bus in the environment the kernel inherits, and a SOCKS5
// peer with a password whose outgoing address is 127.0.0.12.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "db/proxies.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::services::testing {

class LaunchPeers {
 public:
  LaunchPeers() = default;
  LaunchPeers(const LaunchPeers&) = delete;
  LaunchPeers& operator=(const LaunchPeers&) = delete;
  // The bus the environment named before is put back.
  ~LaunchPeers() {
    if (!started_) return;
    if (had_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_before_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Starts the bus (its socket in `dir`) and the proxy; a peer that does
  // not come up fails the test.
  void Start(const std::filesystem::path& dir) {
    const std::filesystem::path socket = dir / "bus";
    std::string error;
    ASSERT_TRUE(bus_.Start(
        {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
        [&] { return std::filesystem::exists(socket); }, &error))
        << error;
    if (const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      had_bus_ = true;
      bus_before_ = before;
    }
    started_ = true;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    const std::uint16_t port = proxy::engine::testing::FreePort();
    ASSERT_TRUE(socks_.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "walker", "-P",
                              "pa55word", "-b", "127.0.0.12"},
                             port, &error))
        << error;
    proxy_ = db::Proxy{.Name = "socks",
                       .Protocol = "socks5",
                       .Host = "127.0.0.1",
                       .Port = port,
                       .Username = "walker",
                       .Password = "pa55word"};
  }

  // The SOCKS5 peer as a saved proxy (not stored).
  const db::Proxy& proxy() const { return proxy_; }

 private:
  proxy::engine::testing::Peer bus_;
  proxy::engine::testing::Peer socks_;
  bool started_ = false;
  bool had_bus_ = false;
  std::string bus_before_;
  db::Proxy proxy_;
};

}  // namespace wrenmoor::services::testing
