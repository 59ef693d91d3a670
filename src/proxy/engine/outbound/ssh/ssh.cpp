/*
 * Turns the configuration of an "ssh" outbound into SshOptions and registers the type. Decode
 * checks what can be judged from the text alone and normalizes lists into the strings that
 * RunSession passes to libssh; whether a key can be read or a login works shows only when a
 * connection is dialed. Nothing here calls libssh: creation goes through ModuleOutbound and the
 * entry declared below.
 */
#include "proxy/engine/outbound/ssh/ssh.h"

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/outbound/module.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/ssh/options.h"

// The implementation's entry (outbound.cpp) when the program links it; null
// otherwise.
extern "C" [[gnu::weak]] const wrenmoor::proxy::engine::outbound::OutboundModule* wrenmoor_outbound_ssh();

namespace wrenmoor::proxy::engine::outbound {
namespace {

// Lets a private key be written as a list of its lines, which are put back together with newlines.
base::Result<std::string> JoinedText(ObjectReader& reader, std::string_view key) {
  WRENMOOR_ASSIGN_OR_RETURN(auto lines, reader.Texts(key));
  return base::Join(lines, "\n");
}

// Joins names the way libssh expects them: `aes256-ctr` and `aes128-ctr` become
// `aes256-ctr,aes128-ctr`. A name containing a comma is refused because it would turn into two
// after the join.
base::Result<std::string> CommaList(ObjectReader& reader, std::string_view key) {
  WRENMOOR_ASSIGN_OR_RETURN(auto items, reader.Texts(key));
  for (const auto& item : items) {
    if (item.empty() || item.find_first_of(", \r\n") != std::string::npos) {
      return base::Fail(base::Errorf("%s.%s: invalid algorithm name %q", reader.Path(), key, item));
    }
  }
  return base::Join(items, ",");
}

base::Result<std::shared_ptr<const TypedOptions>> Decode(ObjectReader& reader, OutboundOptions&) {
  auto options = std::make_shared<SshOptions>();
  WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {}));
  WRENMOOR_ASSIGN_OR_RETURN(options->user, reader.Text("user"));
  WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
  WRENMOOR_ASSIGN_OR_RETURN(options->private_key, JoinedText(reader, "private_key"));
  WRENMOOR_ASSIGN_OR_RETURN(options->passphrase, reader.Text("private_key_passphrase"));
  WRENMOOR_ASSIGN_OR_RETURN(auto host_keys, reader.Texts("host_key"));
  for (const auto& line : host_keys) {
    auto fields = base::Fields(line);
    if (fields.size() < 2) return base::Fail(base::Errorf("%s.host_key: not an authorized key line", reader.Path()));
    // Drops the trailing comment: `ssh-ed25519 AAAA me@host` is kept as `ssh-ed25519 AAAA`, the
    // form RunSession builds from the server's key.
    options->host_keys.push_back(fields[0] + " " + fields[1]);
  }
  WRENMOOR_ASSIGN_OR_RETURN(options->host_key_algorithms, CommaList(reader, "host_key_algorithms"));
  WRENMOOR_ASSIGN_OR_RETURN(options->ciphers, CommaList(reader, "cipher"));
  WRENMOOR_ASSIGN_OR_RETURN(options->macs, CommaList(reader, "mac"));
  WRENMOOR_ASSIGN_OR_RETURN(options->kex, CommaList(reader, "kex_algorithm"));
  WRENMOOR_ASSIGN_OR_RETURN(options->client_version, reader.Text("client_version"));
  if (options->user.empty()) options->user = "root";
  // Both may be given; the key is then tried first.
  if (options->password.empty() && options->private_key.empty()) {
    return base::Fail(base::Errorf("%s: a password or a private key is required", reader.Path()));
  }
  // Having udp enabled next to tcp is accepted, and Ssh::Networks still offers tcp alone.
  if (options->server.udp && !options->server.tcp) {
    return base::Fail(base::Errorf("%s.network: ssh carries tcp only", reader.Path()));
  }
  return std::shared_ptr<const TypedOptions>(std::move(options));
}

}  // namespace

void RegisterSsh(Registry& registry) {
  OutboundFactory factory;
  factory.decode = Decode;
  // The string repeats the name of the extern "C" function and has to change together with it.
  factory.create = ModuleOutbound(wrenmoor_outbound_ssh, "libwrenmoor_outbound_ssh.so", "wrenmoor_outbound_ssh");
  registry.RegisterOutbound("ssh", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
