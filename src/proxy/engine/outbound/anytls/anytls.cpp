#include "proxy/engine/outbound/anytls/anytls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/engine/crypto/aead.h"
#include "proxy/engine/mux/session.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/server.h"
#include "proxy/engine/outbound/uot.h"
#include "proxy/engine/services.h"

namespace wrenmoor::proxy::engine::outbound {
namespace anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

namespace {

enum Command : std::uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPsh = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

constexpr std::size_t kHeaderSize = 7;

std::optional<std::uint32_t> Number(std::string_view text) {
  auto parsed = base::ParseUint(base::TrimSpace(text), 10, 32);
  if (!parsed) return std::nullopt;
  return static_cast<std::uint32_t>(*parsed);
}

std::uint32_t RandomBetween(std::uint32_t low, std::uint32_t high) {
  if (high <= low) return low;
  std::uint32_t value = 0;
  base::RandomBytes(&value, sizeof value);
  return low + value % (high - low + 1);
}

}  // namespace

std::optional<PaddingScheme> ParsePaddingScheme(std::string_view text) {
  PaddingScheme scheme;
  scheme.text = std::string(text);
  for (auto line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto key = Number(line.substr(0, equals));
    auto value = line.substr(equals + 1);
    if (line.substr(0, equals) == "stop") {
      auto stop = Number(value);
      if (!stop || *stop > 1024) return std::nullopt;
      scheme.stop = *stop;
      continue;
    }
    if (!key || *key > 1024) return std::nullopt;
    std::vector<PaddingScheme::Step> steps;
    for (auto item : base::Split(value, ",")) {
      item = base::TrimSpace(item);
      if (item == "c") {
        steps.push_back({.check = true});
        continue;
      }
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      auto low = Number(item.substr(0, dash));
      auto high = Number(item.substr(dash + 1));
      if (!low || !high || *low > *high || *high > 65535) return std::nullopt;
      steps.push_back({.low = *low, .high = *high});
    }
    if (scheme.packets.size() <= *key) scheme.packets.resize(*key + 1);
    scheme.packets[*key] = std::move(steps);
  }
  return scheme;
}

std::vector<std::uint32_t> PacketSizes(const PaddingScheme& scheme, std::uint32_t number) {
  std::vector<std::uint32_t> sizes;
  if (number >= scheme.stop || number >= scheme.packets.size()) return sizes;
  for (const auto& step : scheme.packets[number]) {
    sizes.push_back(step.check ? kCheck : RandomBetween(step.low, step.high));
  }
  return sizes;
}

std::string Frame(std::uint8_t command, std::uint32_t stream, std::string_view data) {
  std::string out(1, static_cast<char>(command));
  base::PutUint32(out, stream);
  base::PutUint16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  return out;
}

std::vector<std::string> PadPacket(const PaddingScheme& scheme, std::uint32_t number, std::string payload) {
  std::vector<std::string> writes;
  std::string_view rest(payload);
  for (std::uint32_t size : PacketSizes(scheme, number)) {
    if (size == kCheck) {
      if (rest.empty()) break;
      continue;
    }
    if (rest.size() > size) {
      writes.emplace_back(rest.substr(0, size));
      rest.remove_prefix(size);
    } else if (!rest.empty()) {
      std::string last(rest);
      rest = {};
      if (size > last.size() + kHeaderSize) {
        last += Frame(kWaste, 0, std::string(size - last.size() - kHeaderSize, '\0'));
      }
      writes.push_back(std::move(last));
    } else {
      writes.push_back(Frame(kWaste, 0, std::string(size, '\0')));
    }
  }
  if (!rest.empty()) writes.emplace_back(rest);
  return writes;
}

}  // namespace anytls

namespace {

namespace asio = boost::asio;
using net::Task;
using namespace anytls;

struct AnyTlsOptions : TypedOptions {
  ServerOptions server;
  std::string password;
  std::chrono::nanoseconds check_interval{std::chrono::seconds(30)};
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(30)};
  std::int64_t min_idle = 0;
};

// The padding scheme a client holds; the server may send another for the
// sessions that follow.
struct SchemeHolder {
  PaddingScheme scheme = *ParsePaddingScheme(kDefaultPaddingScheme);
};

// Writes of the session, padded while the packet counter is below the
// scheme's stop.
class PaddedStream final : public net::Stream {
 public:
  PaddedStream(std::shared_ptr<net::Stream> inner, PaddingScheme scheme)
      : inner_(std::move(inner)), scheme_(std::move(scheme)) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }
  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override { co_return co_await inner_->ReadSome(buffer); }
  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    std::string payload(static_cast<const char*>(buffer.data()), buffer.size());
    if (packet_ >= scheme_.stop) co_return co_await inner_->Write(buffer);
    // A named list: GCC 12 destroys a range's temporary twice when the loop
    // body returns from the coroutine.
    auto pieces = PadPacket(scheme_, packet_++, std::move(payload));
    for (auto& piece : pieces) {
      auto written = co_await inner_->Write(asio::buffer(piece));
      if (written.ec) co_return net::IoResult{written.ec, 0};
    }
    co_return net::IoResult{{}, buffer.size()};
  }
  Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::Stream> inner_;
  PaddingScheme scheme_;
  std::uint32_t packet_ = 1;  // packet 0 is the authentication
};

class AnyTlsProtocol final : public mux::FrameProtocol {
 public:
  explicit AnyTlsProtocol(std::shared_ptr<SchemeHolder> schemes) : schemes_(std::move(schemes)) {}

  Task<base::Result<mux::Frame>> ReadFrame(net::HandshakeReader& reader) override {
    auto header = co_await reader.ReadExactly(kHeaderSize);
    if (!header) co_return base::Fail(header.error());
    mux::Frame frame;
    auto command = static_cast<std::uint8_t>((*header)[0]);
    frame.stream = base::Uint32At(*header, 1);
    std::size_t length = base::Uint16At(*header, 5);
    if (length > 0) {
      auto data = co_await reader.ReadExactly(length);
      if (!data) co_return base::Fail(data.error());
      frame.payload = std::move(*data);
    }
    switch (command) {
      case kPsh:
        break;
      case kFin:
        frame.fin = true;
        break;
      case kAlert:
        co_return base::Fail(base::Errorf("anytls: the server refused the session: %s", frame.payload));
      default:
        frame.type = mux::Frame::Type::kControl;
        frame.command = command;
    }
    co_return frame;
  }
  std::string Open(std::uint32_t stream) override { return Frame(kSyn, stream, {}); }
  std::string Data(std::uint32_t stream, std::string_view payload) override { return Frame(kPsh, stream, payload); }
  std::string Fin(std::uint32_t stream) override { return Frame(kFin, stream, {}); }
  std::size_t MaxPayload() const override { return 65535; }
  std::uint32_t FirstStream() const override { return 1; }
  std::uint32_t StreamStep() const override { return 1; }
  std::string OnControl(mux::Session& session, const mux::Frame& frame) override {
    switch (frame.command) {
      case kSynAck:
        if (!frame.payload.empty()) session.ResetStream(frame.stream, frame.payload);
        return {};
      case kHeartRequest:
        return Frame(kHeartResponse, frame.stream, {});
      case kUpdatePaddingScheme:
        if (auto scheme = ParsePaddingScheme(frame.payload)) schemes_->scheme = std::move(*scheme);
        return {};
      default:
        return {};
    }
  }

 private:
  std::shared_ptr<SchemeHolder> schemes_;
};

class AnyTls final : public net::Outbound, public std::enable_shared_from_this<AnyTls> {
 public:
  AnyTls(Services& services, const OutboundOptions& options, std::shared_ptr<const AnyTlsOptions> anytls)
      : services_(services), options_(options), anytls_(std::move(anytls)) {}
  ~AnyTls() override { Close(); }
  void Close() override {
    closed_ = true;
    for (auto& pooled : sessions_) pooled.session->Close();
    sessions_.clear();
    if (sweep_timer_) sweep_timer_->cancel();
    sweep_timer_.reset();
  }
  const std::string& Tag() const override { return options_.tag; }
  const std::string& Type() const override { return options_.type; }
  std::vector<std::string> Networks() const override {
    std::vector<std::string> networks;
    if (anytls_->server.tcp) networks.emplace_back(net::kNetworkTCP);
    if (anytls_->server.udp) networks.emplace_back(net::kNetworkUDP);
    return networks;
  }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    if (!anytls_->server.tcp) co_return base::Fail(NetworkRefusal("anytls", net::kNetworkTCP));
    co_return co_await Open(destination);
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    if (!anytls_->server.udp) co_return base::Fail(NetworkRefusal("anytls", net::kNetworkUDP));
    net::Destination magic{std::string(kUotMagicHost), 0};
    auto stream = co_await Open(magic);
    if (!stream) co_return base::Fail(stream.error());
    co_return co_await OpenUdpOverTcp(std::move(*stream), destination);
  }

 private:
  struct Pooled {
    std::shared_ptr<mux::Session> session;
    std::uint64_t seq = 0;
  };

  Task<base::Result<std::unique_ptr<net::Stream>>> Open(net::Destination destination) {
    auto self = shared_from_this();
    std::erase_if(sessions_, [](const Pooled& pooled) { return pooled.session->Closed(); });
    std::shared_ptr<mux::Session> session;
    std::uint64_t best = 0;
    for (auto& pooled : sessions_) {
      if (pooled.session->NumStreams() == 0 && pooled.seq >= best) {
        session = pooled.session;
        best = pooled.seq;
      }
    }
    if (closed_) co_return base::Fail(base::Error::New("anytls: the engine is closing"));
    if (!session) {
      auto created = co_await Connect();
      if (!created) co_return base::Fail(base::Wrap(created.error(), "anytls"));
      session = *created;
    }
    auto stream = co_await session->OpenStream(net::EncodeSocksAddress(destination));
    if (!stream) co_return base::Fail(base::Wrap(stream.error(), "anytls"));
    co_return std::move(*stream);
  }

  Task<base::Result<std::shared_ptr<mux::Session>>> Connect() {
    const PaddingScheme scheme = schemes_->scheme;
    std::string auth = crypto::Sha256(anytls_->password);
    auto sizes = PacketSizes(scheme, 0);
    std::uint16_t padding = sizes.empty() || sizes[0] == kCheck ? 0 : static_cast<std::uint16_t>(sizes[0]);
    base::PutUint16(auth, padding);
    auth.append(padding, '\0');
    auto dialed = co_await DialServer(services_, options_, anytls_->server, std::move(auth));
    if (!dialed) co_return base::Fail(dialed.error());
    auto conn = std::make_shared<PaddedStream>(std::shared_ptr<net::Stream>(std::move(*dialed)), scheme);
    std::string settings =
        Frame(kSettings, 0, base::Sprintf("v=2\nclient=wrenmoor/1\npadding-md5=%x", crypto::Md5(scheme.text)));
    auto session = mux::Session::Start(conn, std::make_unique<AnyTlsProtocol>(schemes_), std::move(settings));
    sessions_.push_back({session, ++seq_});
    if (closed_) {
      session->Close();
      co_return base::Fail(base::Error::New("the engine is closing"));
    }
    if (!sweep_timer_) {
      sweep_timer_ = std::make_shared<asio::steady_timer>(services_.Executor());
      asio::co_spawn(services_.Executor(), Sweep(weak_from_this(), sweep_timer_, anytls_), asio::detached);
    }
    co_return session;
  }

  // Closes sessions idle for longer than the timeout, keeping the newest
  // `min_idle_session` of them.
  static Task<void> Sweep(std::weak_ptr<AnyTls> weak, std::shared_ptr<asio::steady_timer> timer,
                          std::shared_ptr<const AnyTlsOptions> options) {
    for (;;) {
      timer->expires_after(options->check_interval);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self || ec || self->closed_) co_return;
      auto now = std::chrono::steady_clock::now();
      std::vector<Pooled*> idle;
      for (auto& pooled : self->sessions_) {
        if (!pooled.session->Closed() && pooled.session->NumStreams() == 0) idle.push_back(&pooled);
      }
      std::sort(idle.begin(), idle.end(), [](auto* a, auto* b) { return a->seq > b->seq; });
      for (std::size_t i = static_cast<std::size_t>(options->min_idle); i < idle.size(); ++i) {
        if (now - idle[i]->session->IdleSince() >= options->idle_timeout) idle[i]->session->Close();
      }
      std::erase_if(self->sessions_, [](const Pooled& pooled) { return pooled.session->Closed(); });
    }
  }

  Services& services_;
  OutboundOptions options_;
  std::shared_ptr<const AnyTlsOptions> anytls_;
  std::shared_ptr<SchemeHolder> schemes_ = std::make_shared<SchemeHolder>();
  std::vector<Pooled> sessions_;
  std::uint64_t seq_ = 0;
  std::shared_ptr<asio::steady_timer> sweep_timer_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<const TypedOptions>> Decode(ObjectReader& reader, OutboundOptions&) {
  auto options = std::make_shared<AnyTlsOptions>();
  WRENMOOR_ASSIGN_OR_RETURN(options->server, ReadServerOptions(reader, {.tls = true, .own_handshake = true}));
  if (!options->server.tls) return base::Fail(base::Errorf("%s.tls: anytls needs TLS enabled", reader.Path()));
  WRENMOOR_ASSIGN_OR_RETURN(options->password, reader.Text("password"));
  if (options->password.empty()) return base::Fail(base::Errorf("%s.password: required", reader.Path()));
  WRENMOOR_ASSIGN_OR_RETURN(options->check_interval,
                            reader.Duration("idle_session_check_interval", options->check_interval));
  WRENMOOR_ASSIGN_OR_RETURN(options->idle_timeout, reader.Duration("idle_session_timeout", options->idle_timeout));
  if (reader.Has("min_idle_session") && reader.Raw("min_idle_session")->is_string()) {
    // The node form may carry the count as a decimal text.
    auto parsed = base::ParseInt(reader.Raw("min_idle_session")->get<std::string>(), 10, 32);
    if (!parsed) return base::Fail(base::Errorf("%s.min_idle_session: not a number", reader.Path()));
    options->min_idle = *parsed;
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(options->min_idle, reader.Integer("min_idle_session"));
  }
  if (options->check_interval <= std::chrono::nanoseconds::zero() ||
      options->idle_timeout <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Errorf("%s: idle session times must be positive", reader.Path()));
  }
  if (options->min_idle < 0)
    return base::Fail(base::Errorf("%s.min_idle_session: must not be negative", reader.Path()));
  return std::shared_ptr<const TypedOptions>(std::move(options));
}

}  // namespace

void RegisterAnyTls(Registry& registry) {
  OutboundFactory factory;
  factory.decode = Decode;
  factory.create = [](Services& services,
                      const OutboundOptions& options) -> base::Result<std::shared_ptr<net::Outbound>> {
    auto typed = std::static_pointer_cast<const AnyTlsOptions>(options.typed);
    if (auto err = CheckFeatures(typed->server, "anytls")) return base::Fail(err);
    return std::shared_ptr<net::Outbound>(std::make_shared<AnyTls>(services, options, typed));
  };
  registry.RegisterOutbound("anytls", std::move(factory));
}

}  // namespace wrenmoor::proxy::engine::outbound
