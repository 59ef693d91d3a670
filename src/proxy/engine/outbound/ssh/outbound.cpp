// The "ssh" outbound's implementation, the module that links libssh.
#include "proxy/engine/outbound/ssh/ssh.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "base/sprintf.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/module.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/ssh/options.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using net::Task;
// Asio operations given this token hand back their error code as the first tuple element instead
// of throwing, so callers unpack it with `auto [ec, n]`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One end of a socket pair as an engine stream.
class UnixStream final : public net::Stream {
 public:
  explicit UnixStream(stream_protocol::socket socket) : socket_(std::move(socket)) {}
  net::Executor GetExecutor() override { return socket_.get_executor(); }
  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, kTuple);
    co_return net::IoResult{ec, n};
  }
  // Unlike ReadSome, which returns after whatever one read yields, this finishes once the whole
  // buffer is written or an error occurs.
  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, kTuple);
    co_return net::IoResult{ec, n};
  }
  // The other end sends the channel's EOF.
  Task<bool> ShutdownWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(stream_protocol::socket::shutdown_send, ec);
    co_return !ec;
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  stream_protocol::socket socket_;
};

// Runs on each return path of RunSession, a failed handshake included, so none of them has to
// disconnect or free the session by hand.
struct SessionDeleter {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// The error text belongs to the session. Formatting it into a string here copies it out before the
// session's deleter runs.
std::string SessionError(ssh_session session, std::string_view step) {
  return base::Sprintf("ssh: %s: %s", step, ssh_get_error(session));
}

// The blocking part, on a thread of its own: handshake, host key, login,
// the channel, then the copying between the channel and `app_fd` until
// either side ends. `transport_fd` is the stream to the server; it is
// closed when the session ends.
std::string RunSession(const SshOptions& options, int transport_fd, int app_fd, const net::Destination& destination,
                       std::promise<std::string>& ready) {
  Session session(ssh_new());
  ssh_session s = session.get();
  int no = 0;
  // libssh takes option values through a void pointer and reads this one as a long, in seconds, so
  // the variable's type must not change. It is separate from the deadline in Dial, which may give
  // up earlier.
  long timeout = 30;
  // Keeps the user's and the system's OpenSSH configuration files from altering the session; the
  // engine's own options alone decide.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, options.server.server.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, "");
  struct Setting {
    ssh_options_e option;
    const std::string* value;
  } settings[] = {
      {SSH_OPTIONS_HOSTKEYS, &options.host_key_algorithms},
      {SSH_OPTIONS_CIPHERS_C_S, &options.ciphers},
      {SSH_OPTIONS_CIPHERS_S_C, &options.ciphers},
      {SSH_OPTIONS_HMAC_C_S, &options.macs},
      {SSH_OPTIONS_HMAC_S_C, &options.macs},
      {SSH_OPTIONS_KEY_EXCHANGE, &options.kex},
  };
  // One cipher list and one MAC list serve both directions: `aes256-ctr` is set for client to
  // server and again for server to client. An empty string is skipped, which leaves libssh's
  // default for that setting. A value libssh rejects ends the session here, and since the session
  // does not own the descriptor yet, this path closes it itself.
  for (const auto& setting : settings) {
    if (!setting.value->empty() && ssh_options_set(s, setting.option, setting.value->c_str()) != SSH_OK) {
      ::close(transport_fd);
      return SessionError(s, "options");
    }
  }
  // From here on the session owns the descriptor and closes it.
  ssh_options_set(s, SSH_OPTIONS_FD, &transport_fd);
  if (ssh_connect(s) != SSH_OK) return SessionError(s, "handshake");
  // This check has to stay ahead of the login below, so that no password or signature goes to a
  // server whose key does not match.
  if (!options.host_keys.empty()) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) return SessionError(s, "host key");
    char* base64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &base64);
    // Builds the same "type base64" form that Decode in ssh.cpp stores, because the comparison is
    // by plain string equality. A change to one format needs the same change in the other.
    std::string presented = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + (base64 ? base64 : "");
    ssh_string_free_char(base64);
    ssh_key_free(key);
    bool known = false;
    for (const auto& host_key : options.host_keys) known = known || host_key == presented;
    if (!known) return "ssh: the server's host key matches none of host_key";
  }
  // Starting as denied lets the password step run when no private key is configured.
  int auth = SSH_AUTH_DENIED;
  if (!options.private_key.empty()) {
    ssh_key key = nullptr;
    // An empty passphrase is passed as null, meaning none. A key that cannot be read ends the
    // session at once, without falling back to the password.
    if (ssh_pki_import_privkey_base64(options.private_key.c_str(),
                                      options.passphrase.empty() ? nullptr : options.passphrase.c_str(), nullptr,
                                      nullptr, &key) != SSH_OK) {
      return "ssh: the private key does not read (or the passphrase is wrong)";
    }
    auth = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
  }
  // The password is tried after a key that was refused, and also after one the server accepted
  // only as a partial success, so a server that demands both methods can be satisfied.
  if (auth != SSH_AUTH_SUCCESS && !options.password.empty()) {
    auth = ssh_userauth_password(s, nullptr, options.password.c_str());
  }
  if (auth != SSH_AUTH_SUCCESS) return "ssh: authentication failed";
  ssh_channel channel = ssh_channel_new(s);
  // The SSH server makes the connection to the destination, so a host name is handed over as it
  // stands and not resolved here.
  if (ssh_channel_open_forward(channel, destination.host.c_str(), destination.port, "127.0.0.1", 0) != SSH_OK) {
    std::string err = SessionError(s, "open channel");
    ssh_channel_free(channel);
    return err;
  }
  // From here on the promise is fulfilled, so the function must return an empty string: the thread
  // in Dial sets the promise for any other result, and setting it twice throws.
  ready.set_value("");
  // Copies both ways; a poll of the app end and libssh's own buffered data.
  char buffer[32768];
  bool app_open = true;
  for (;;) {
    if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel)) {
      // The server may end the channel while data is still buffered in libssh. This drains it to
      // the app end first, so the tail of a response is not lost.
      int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
      while (n > 0) {
        // Without MSG_NOSIGNAL, writing after the app has closed its end would raise SIGPIPE,
        // which by default kills the whole process.
        if (::send(app_fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
        n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
      }
      break;
    }
    // The wait doubles as the polling interval for the app end: while that is open, bytes from the
    // app sit at most about 20 ms before the poll below sees them. Once the app has finished
    // sending there is nothing to poll for, so the wait grows to a second.
    int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, app_open ? 20 : 1000);
    if (n == SSH_ERROR) break;
    if (n > 0 && ::send(app_fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
    // A socket at end of stream polls as readable forever, so it is left out after the first sign
    // of its end.
    if (!app_open) continue;
    pollfd p{app_fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t got = ::recv(app_fd, buffer, sizeof buffer, 0);
      // Zero means the app end has shut down its sending side. Only that direction ends: the
      // channel gets an EOF and the loop goes on delivering what the server still sends.
      if (got <= 0) {
        app_open = false;
        ssh_channel_send_eof(channel);
        break;
      }
      if (ssh_channel_write(channel, buffer, static_cast<std::uint32_t>(got)) == SSH_ERROR) {
        app_open = false;
        break;
      }
    }
  }
  // The channel is released before `session` goes out of scope and disconnects.
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return "";
}

// Each Dial opens an SSH session of its own, with its own transport, login and thread; connections
// share nothing but the options.
class Ssh final : public net::Outbound {
 public:
  Ssh(Services& services, const OutboundOptions& options, std::shared_ptr<const SshOptions> ssh)
      : services_(services), options_(options), ssh_(std::move(ssh)) {}
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override { return {"tcp"}; }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    auto timeout = ConnectTimeout(options_);
    auto dialed =
        co_await DialThrough(services_, options_.detour, options_.domain_resolver, timeout, ssh_->server.server);
    if (!dialed) co_return base::Fail(base::Wrap(dialed.error(), "ssh"));
    std::shared_ptr<net::Stream> transport(std::move(*dialed));
    // libssh needs a descriptor, while the transport may be any engine stream, so two socket pairs
    // join them. Bytes from the caller go through app_pair to the session thread, into the
    // channel, out through transport_pair as SSH traffic, and over the relay to the server.
    // Element 0 of each pair stays with the engine and element 1 goes to the thread.
    int transport_pair[2];
    int app_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport_pair) != 0) {
      co_return base::Fail(base::Error::New("ssh: socketpair failed"));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app_pair) != 0) {
      ::close(transport_pair[0]);
      ::close(transport_pair[1]);
      co_return base::Fail(base::Error::New("ssh: socketpair failed"));
    }
    auto executor = services_.Executor();
    auto bridge = std::make_shared<UnixStream>(stream_protocol::socket(executor, stream_protocol(), transport_pair[0]));
    asio::co_spawn(executor, net::Relay(transport, bridge), asio::detached);
    // Shared with the thread, because Dial may time out and return while RunSession is still going
    // to fulfil it.
    auto ready = std::make_shared<std::promise<std::string>>();
    auto result = ready->get_future();
    // The detached thread can outlive both this call and the outbound, so it captures copies and
    // shared pointers and never `this`.
    std::thread([ssh = ssh_, fd = transport_pair[1], app = app_pair[1], destination, ready] {
      std::string err = RunSession(*ssh, fd, app, destination, *ready);
      // A non-empty error means RunSession returned before fulfilling the promise, so it is set
      // exactly once.
      if (!err.empty()) ready->set_value(err);
      ::close(app);
    }).detach();
    stream_protocol::socket app_socket(executor, stream_protocol(), app_pair[0]);
    auto app = std::make_unique<UnixStream>(std::move(app_socket));
    // The handshake runs on its thread; wait for it without blocking the engine.
    asio::steady_timer wait(executor);
    // The clock starts after DialThrough has returned, so time spent connecting is not taken off
    // the handshake's share.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A std::future cannot be awaited by a coroutine, so it is checked every 5 ms with a timer in
    // between, leaving the executor free for other work.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Closing the bridge makes libssh's descriptor read end of stream, so the thread is not
        // left waiting for the server; closing the app end stops its copying if the channel opens
        // just then.
        app->Close();
        bridge->Close();
        co_return base::Fail(base::Error::New("ssh: handshake timed out"));
      }
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(kTuple);
    }
    std::string err = result.get();
    if (!err.empty()) {
      app->Close();
      co_return base::Fail(base::Error::New(err));
    }
    co_return std::unique_ptr<net::Stream>(std::move(app));
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination) override {
    co_return base::Fail(net::ErrUDPNotSupported);
  }

 private:
  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const SshOptions> ssh_;
};

base::Result<std::shared_ptr<net::Outbound>> Create(Services& services, const OutboundOptions& options) {
  // The cast is unchecked: `options.typed` must come from Decode in ssh.cpp, which builds an
  // SshOptions.
  auto typed = std::static_pointer_cast<const SshOptions>(options.typed);
  if (auto err = CheckFeatures(typed->server, "ssh")) return base::Fail(err);
  return std::shared_ptr<net::Outbound>(std::make_shared<Ssh>(services, options, typed));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound

extern "C" const wrenmoor::proxy::engine::outbound::OutboundModule* wrenmoor_outbound_ssh() {
  // Static storage keeps the returned pointer valid after the call.
  static constexpr wrenmoor::proxy::engine::outbound::OutboundModule kModule{
      .create = wrenmoor::proxy::engine::outbound::Create};
  return &kModule;
}
