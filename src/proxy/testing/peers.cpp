#include "proxy/testing/peers.h"

#include <fstream>

namespace wrenmoor::proxy::testing {

bool Dnsmasq::Start(const std::map<std::string, std::string>& records, const std::vector<std::string>& nxdomain,
                    std::string* error, const std::string& listen) {
  listen_ = listen;
  port_ = engine::testing::FreePort();
  std::vector<std::string> argv = {
      "dnsmasq",     "--keep-in-foreground",    "--conf-file=/dev/null",      "--no-resolv",
      "--no-hosts",  "--bind-interfaces",       "--listen-address=" + listen, "--port=" + std::to_string(port_),
      "--pid-file=", "--log-facility=/dev/null"};
  for (const auto& [name, address] : records) argv.push_back("--address=/" + name + "/" + address);
  for (const auto& name : nxdomain) argv.push_back("--address=/" + name + "/");
  return peer_.Start(argv, port_, error);
}

bool Dante::Start(const std::filesystem::path& dir, std::string* error) {
  port_ = engine::testing::FreePort();
  auto config = dir / "danted.conf";
  std::ofstream(config) << "logoutput: /dev/null\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "socksmethod: none\n"
                        << "clientmethod: none\n"
                        << "user.privileged: root\n"
                        << "user.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                           "command: bind connect udpassociate bindreply udpreply }\n";
  return peer_.Start({"danted", "-f", config.string(), "-p", (dir / "danted.pid").string(), "-N", "1"}, port_, error);
}

}  // namespace wrenmoor::proxy::testing
