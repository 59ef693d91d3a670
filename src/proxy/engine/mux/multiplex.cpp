#include "proxy/engine/mux/multiplex.h"

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "proxy/engine/mux/h2mux.h"
#include "proxy/engine/mux/protocols.h"
#include "proxy/engine/mux/session.h"
#include "proxy/engine/net/socks_address.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/outbound/uot.h"

namespace wrenmoor::proxy::engine::mux {
namespace {

namespace asio = boost::asio;
using net::Task;

constexpr std::string_view kMuxHost = "sp.mux.sing-box.arpa";
constexpr std::uint16_t kMuxPort = 444;
constexpr int kPaddedFrames = 16;
constexpr std::uint16_t kFlagUdp = 1;
constexpr std::uint16_t kFlagAddress = 2;

std::uint8_t ProtocolByte(std::string_view protocol) { return protocol == "yamux" ? 1 : protocol == "h2mux" ? 2 : 0; }

// The first 16 writes and reads of a padded connection: data length and
// padding length (two bytes each), the data, zero padding.
class PaddingStream final : public net::Stream {
 public:
  explicit PaddingStream(std::shared_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    for (;;) {
      if (data_left_ > 0) {
        if (auto err = co_await Fill(1)) co_return net::IoResult{err, 0};
        std::size_t n = std::min({buffer.size(), buffered_.size(), data_left_});
        Take(buffer, n);
        data_left_ -= n;
        if (data_left_ == 0 && padding_left_ > 0) {
          if (auto err = co_await Fill(padding_left_)) co_return net::IoResult{err, n};
          buffered_.erase(0, std::exchange(padding_left_, 0));
        }
        co_return net::IoResult{{}, n};
      }
      if (frames_read_ < kPaddedFrames) {
        if (auto err = co_await Fill(4)) co_return net::IoResult{err, 0};
        data_left_ = base::Uint16At(buffered_, 0);
        padding_left_ = base::Uint16At(buffered_, 2);
        buffered_.erase(0, 4);
        ++frames_read_;
        if (data_left_ == 0 && padding_left_ > 0) {
          if (auto err = co_await Fill(padding_left_)) co_return net::IoResult{err, 0};
          buffered_.erase(0, std::exchange(padding_left_, 0));
        }
        continue;
      }
      if (buffered_.empty()) co_return co_await inner_->ReadSome(buffer);
      std::size_t n = std::min(buffer.size(), buffered_.size());
      Take(buffer, n);
      co_return net::IoResult{{}, n};
    }
  }

  Task<net::IoResult> Write(asio::const_buffer buffer) override {
    std::string_view data(static_cast<const char*>(buffer.data()), buffer.size());
    std::size_t done = 0;
    while (done < data.size() && frames_written_ < kPaddedFrames) {
      std::size_t n = std::min<std::size_t>(data.size() - done, 0xFFFF);
      std::uint16_t padding = 256 + RandomBelow(512);
      std::string frame;
      base::PutUint16(frame, static_cast<std::uint16_t>(n));
      base::PutUint16(frame, padding);
      frame.append(data.substr(done, n));
      frame.append(padding, '\0');
      ++frames_written_;
      auto written = co_await inner_->Write(asio::buffer(frame));
      if (written.ec) co_return net::IoResult{written.ec, done};
      done += n;
    }
    if (done == data.size()) co_return net::IoResult{{}, done};
    auto written = co_await inner_->Write(asio::buffer(data.substr(done)));
    co_return net::IoResult{written.ec, written.ec ? done : data.size()};
  }
  Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  static std::uint16_t RandomBelow(std::uint16_t bound) {
    std::uint16_t value = 0;
    base::RandomBytes(&value, sizeof value);
    return value % bound;
  }
  void Take(asio::mutable_buffer buffer, std::size_t n) {
    std::memcpy(buffer.data(), buffered_.data(), n);
    buffered_.erase(0, n);
  }
  Task<net::ErrorCode> Fill(std::size_t n) {
    char chunk[16384];
    while (buffered_.size() < n) {
      auto read = co_await inner_->ReadSome(asio::buffer(chunk));
      buffered_.append(chunk, read.bytes);
      if (read.bytes == 0) co_return read.ec ? read.ec : net::ErrorCode(asio::error::eof);
    }
    co_return net::ErrorCode{};
  }

  std::shared_ptr<net::Stream> inner_;
  std::string buffered_;
  std::size_t data_left_ = 0;
  std::size_t padding_left_ = 0;
  int frames_read_ = 0;
  int frames_written_ = 0;
};

// A stream whose first read takes the server's status: 0 for an open
// stream, 1 and a message for a refused one.
class ResponseStream final : public net::Stream {
 public:
  explicit ResponseStream(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)), reader_(*inner_) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }
  Task<net::IoResult> ReadSome(asio::mutable_buffer buffer) override {
    if (!answered_) {
      auto status = co_await reader_.ReadByte();
      if (!status) co_return net::IoResult{asio::error::connection_aborted, 0};
      if (*status != 0) co_return net::IoResult{asio::error::connection_refused, 0};
      answered_ = true;
      rest_ = reader_.TakeRest();
    }
    if (!rest_.empty()) {
      std::size_t n = std::min(buffer.size(), rest_.size());
      std::memcpy(buffer.data(), rest_.data(), n);
      rest_.erase(0, n);
      co_return net::IoResult{{}, n};
    }
    co_return co_await inner_->ReadSome(buffer);
  }
  Task<net::IoResult> Write(asio::const_buffer buffer) override { co_return co_await inner_->Write(buffer); }
  Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  net::HandshakeReader reader_;
  bool answered_ = false;
  std::string rest_;
};

class MultiplexOutbound final : public net::Outbound {
 public:
  MultiplexOutbound(std::shared_ptr<net::Outbound> inner, MultiplexOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {
    if (options_.max_streams == 0 && options_.max_connections == 0 && options_.min_streams == 0) {
      options_.min_streams = 8;
    }
  }
  ~MultiplexOutbound() override { Close(); }
  void Close() override {
    for (auto& session : sessions_) session->Close();
    sessions_.clear();
    closed_ = true;
    if (changed_) changed_->NotifyAll();
    changed_.reset();
    inner_->Close();
  }
  const std::string& Tag() const override { return inner_->Tag(); }
  const std::string& Type() const override { return inner_->Type(); }
  std::vector<std::string> Networks() const override { return inner_->Networks(); }

  Task<base::Result<std::unique_ptr<net::Stream>>> Dial(net::Destination destination) override {
    auto stream = co_await Open(StreamRequest(false, destination));
    if (!stream) co_return base::Fail(stream.error());
    co_return std::unique_ptr<net::Stream>(std::make_unique<ResponseStream>(std::move(*stream)));
  }

  Task<base::Result<std::unique_ptr<net::PacketConn>>> ListenPacket(net::Destination destination) override {
    auto stream = co_await Open(StreamRequest(true, destination));
    if (!stream) co_return base::Fail(stream.error());
    co_return outbound::AddressedPacketConn(std::make_unique<ResponseStream>(std::move(*stream)));
  }

 private:
  Task<base::Result<std::unique_ptr<net::Stream>>> Open(std::string request) {
    auto session = co_await Offer();
    if (!session) co_return base::Fail(base::Wrap(session.error(), "multiplex"));
    co_return co_await (*session)->OpenStream(std::move(request));
  }

  // A session with room for one more stream, or a new one.
  Task<base::Result<std::shared_ptr<StreamSession>>> Offer() {
    for (;;) {
      if (closed_) co_return base::Fail(base::Error::New("the engine is closing"));
      std::erase_if(sessions_, [](const auto& session) {
        if (!session->Closed()) return false;
        if (session->NumStreams() == 0) session->Close();  // one told to go away ends here
        return true;
      });
      std::shared_ptr<StreamSession> least;
      for (auto& session : sessions_) {
        if (!least || session->NumStreams() < least->NumStreams()) least = session;
      }
      std::size_t count = sessions_.size() + connecting_;
      if (least) {
        std::size_t streams = least->NumStreams();
        if (streams == 0) co_return least;
        if (options_.max_streams > 0) {
          if (streams < static_cast<std::size_t>(options_.max_streams)) co_return least;
        } else if ((options_.max_connections > 0 && count >= static_cast<std::size_t>(options_.max_connections)) ||
                   streams < static_cast<std::size_t>(options_.min_streams)) {
          co_return least;
        }
      }
      if (options_.max_streams == 0 && options_.max_connections > 0 &&
          count >= static_cast<std::size_t>(options_.max_connections)) {
        // Every allowed connection is being opened: wait for one.
        if (!changed_) changed_ = std::make_shared<Event>(co_await asio::this_coro::executor);
        auto changed = changed_;
        co_await changed->Wait();
        continue;
      }
      break;
    }
    ++connecting_;
    auto created = co_await Connect();
    --connecting_;
    if (changed_) changed_->NotifyAll();
    if (!created) co_return base::Fail(created.error());
    if (closed_) {
      (*created)->Close();
      co_return base::Fail(base::Error::New("the engine is closing"));
    }
    sessions_.push_back(*created);
    co_return *created;
  }

  Task<base::Result<std::shared_ptr<StreamSession>>> Connect() {
    net::Destination magic{std::string(kMuxHost), kMuxPort};
    auto dialed = co_await inner_->Dial(magic);
    if (!dialed) co_return base::Fail(dialed.error());
    std::shared_ptr<net::Stream> conn(std::move(*dialed));
    std::uint16_t padding_length = 0;
    if (options_.padding) base::RandomBytes(&padding_length, sizeof padding_length);
    std::string header = SessionRequest(options_, padding_length % 256);
    auto written = co_await conn->Write(asio::buffer(header));
    if (written.ec) co_return base::Fail(net::NetError("write", written.ec));
    if (options_.padding) conn = std::make_shared<PaddingStream>(conn);
    if (options_.protocol == "h2mux") co_return StartH2Mux(std::move(conn));
    auto protocol = options_.protocol == "yamux" ? NewYamux() : NewSmux();
    co_return std::shared_ptr<StreamSession>(Session::Start(std::move(conn), std::move(protocol)));
  }

  std::shared_ptr<net::Outbound> inner_;
  MultiplexOptions options_;
  std::vector<std::shared_ptr<StreamSession>> sessions_;
  std::size_t connecting_ = 0;
  std::shared_ptr<Event> changed_;
  bool closed_ = false;
};

}  // namespace

std::string SessionRequest(const MultiplexOptions& options, std::size_t padding_length) {
  std::string out;
  out.push_back(options.padding ? 1 : 0);
  out.push_back(static_cast<char>(ProtocolByte(options.protocol)));
  if (options.padding) {
    out.push_back(1);
    base::PutUint16(out, static_cast<std::uint16_t>(padding_length));
    out.append(padding_length, '\0');
  }
  return out;
}

std::string StreamRequest(bool udp, const net::Destination& destination) {
  std::string out;
  base::PutUint16(out, udp ? kFlagUdp | kFlagAddress : 0);
  out += net::EncodeSocksAddress(destination);
  return out;
}

base::Result<std::optional<MultiplexOptions>> ReadMultiplex(ObjectReader& reader, std::string& missing) {
  WRENMOOR_ASSIGN_OR_RETURN(auto multiplex, reader.Object("multiplex"));
  WRENMOOR_ASSIGN_OR_RETURN(bool enabled, multiplex.Bool("enabled"));
  MultiplexOptions out;
  WRENMOOR_ASSIGN_OR_RETURN(out.protocol, multiplex.Text("protocol", "h2mux"));
  if (out.protocol.empty()) out.protocol = "h2mux";
  if (out.protocol != "smux" && out.protocol != "yamux" && out.protocol != "h2mux") {
    return base::Fail(base::Errorf("%s.multiplex.protocol: unknown protocol %q", reader.Path(), out.protocol));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto max_connections, multiplex.Integer("max_connections"));
  WRENMOOR_ASSIGN_OR_RETURN(auto min_streams, multiplex.Integer("min_streams"));
  WRENMOOR_ASSIGN_OR_RETURN(auto max_streams, multiplex.Integer("max_streams"));
  for (auto [name, value] : {std::pair{"max_connections", max_connections}, std::pair{"min_streams", min_streams},
                             std::pair{"max_streams", max_streams}}) {
    if (value < 0 || value > 65535) {
      return base::Fail(base::Errorf("%s.multiplex.%s: out of range", reader.Path(), name));
    }
  }
  if (max_streams > 0 && (max_connections > 0 || min_streams > 0)) {
    return base::Fail(
        base::Errorf("%s.multiplex: max_streams conflicts with max_connections and min_streams", reader.Path()));
  }
  out.max_connections = static_cast<int>(max_connections);
  out.min_streams = static_cast<int>(min_streams);
  out.max_streams = static_cast<int>(max_streams);
  WRENMOOR_ASSIGN_OR_RETURN(out.padding, multiplex.Bool("padding"));
  WRENMOOR_ASSIGN_OR_RETURN(auto brutal, multiplex.Object("brutal"));
  WRENMOOR_ASSIGN_OR_RETURN(bool brutal_enabled, brutal.Bool("enabled"));
  WRENMOOR_ASSIGN_OR_RETURN(auto up, brutal.Integer("up_mbps"));
  WRENMOOR_ASSIGN_OR_RETURN(auto down, brutal.Integer("down_mbps"));
  (void)up;
  (void)down;
  WRENMOOR_RETURN_IF_ERROR(brutal.Finish());
  WRENMOOR_RETURN_IF_ERROR(multiplex.Finish());
  if (!enabled) return std::nullopt;
  if (missing.empty() && brutal_enabled) missing = "multiplex.brutal";
  return out;
}

std::shared_ptr<net::Outbound> WithMultiplex(std::shared_ptr<net::Outbound> inner, MultiplexOptions options) {
  return std::make_shared<MultiplexOutbound>(std::move(inner), std::move(options));
}

}  // namespace wrenmoor::proxy::engine::mux
