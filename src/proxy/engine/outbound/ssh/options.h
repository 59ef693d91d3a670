// The options of the "ssh" outbound, read by the engine and used by the
// outbound's module.
#pragma once

#include <string>
#include <vector>

#include "proxy/engine/options.h"
#include "proxy/engine/outbound/server.h"

namespace wrenmoor::proxy::engine::outbound {

struct SshOptions : TypedOptions {
  ServerOptions server;
  std::string user;
  std::string password;
  std::string private_key;
  std::string passphrase;
  std::vector<std::string> host_keys;  // "type base64", from authorized_keys lines
  std::string host_key_algorithms;
  std::string ciphers;
  std::string macs;
  std::string kex;
  std::string client_version;
};

}  // namespace wrenmoor::proxy::engine::outbound
