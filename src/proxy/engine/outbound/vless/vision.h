// The vless flow "xtls-rprx-vision" over TLS to the server. The first
// packets each way go in padded frames (the user's id in front of the first
// one, then a command, the content's and the padding's two-byte lengths,
// the content and the padding), so that the sizes of the carried TLS
// handshake don't show. Once the carried connection is TLS 1.3 and its
// first application data passes, the frame that carries it says so
// ("direct") and the data goes on past the outer TLS, which would only
// encrypt it twice; carried data that isn't TLS ends the padding after a
// few packets and stays in the outer TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/engine/net/stream.h"
#include "proxy/engine/net/tls.h"

namespace wrenmoor::proxy::engine::outbound::vless {

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

enum class VisionCommand : char { kContinue = 0, kEnd = 1, kDirect = 2 };

// What both directions learn of the carried connection from its first
// packets.
struct VisionTraffic {
  int packets_to_filter = 8;
  bool tls = false;             // a ClientHello or ServerHello passed
  bool tls12_or_above = false;  // a ServerHello passed
  bool direct = false;          // TLS 1.3 with a cipher suite that may go past the outer TLS
  int remaining_server_hello = 0;
  std::uint16_t cipher = 0;
};

// Looks at one packet of the carried connection.
void FilterVisionTraffic(std::string_view packet, VisionTraffic& traffic);

// Whether `bytes` is nothing but whole TLS application-data records.
bool IsWholeApplicationData(std::string_view bytes);

// One padded frame; `uuid` (16 bytes, or empty) goes in front.
std::string VisionFrame(std::string_view content, VisionCommand command, std::string_view uuid, bool long_padding);

// Takes the content out of padded frames as they arrive in pieces.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(std::string uuid) : uuid_(std::move(uuid)) {}
  // Appends the content `bytes` completes to `out`; bytes that don't start
  // a frame (with the id) pass as they are.
  void Take(std::string_view bytes, std::string& out);
  // Whether a frame is still open or another is to follow.
  bool Within() const { return remaining_content_ > 0 || remaining_padding_ > 0 || command_ == 0; }
  int command() const { return command_; }

 private:
  std::string uuid_;
  int remaining_head_ = -1;
  int remaining_content_ = -1;
  int remaining_padding_ = -1;
  int command_ = 0;
};

// The flow over `tls` (the stream that `bypass` is), after the request
// header and the first frame have been sent: the server's response header
// is taken off what it sends, and the first packets are padded.
class VisionStream final : public net::Stream {
 public:
  VisionStream(std::unique_ptr<net::Stream> tls, net::TlsBypass& bypass, std::string uuid);
  net::Executor GetExecutor() override { return tls_->GetExecutor(); }
  net::Task<net::IoResult> ReadSome(boost::asio::mutable_buffer buffer) override;
  net::Task<net::IoResult> Write(boost::asio::const_buffer buffer) override;
  net::Task<bool> ShutdownWrite() override { co_return co_await tls_->ShutdownWrite(); }
  void Close() override { tls_->Close(); }

  // The request's first frame: no content, a long padding, the id in front.
  static std::string FirstFrame(std::string_view uuid);

 private:
  std::unique_ptr<net::Stream> tls_;
  net::TlsBypass& bypass_;
  VisionTraffic traffic_;
  VisionUnpadder unpadder_;
  bool header_read_ = false;
  std::string head_;
  bool reading_padded_ = true;
  bool reading_direct_ = false;
  bool writing_padded_ = true;
  std::string wire_;
  std::string plain_;
  std::size_t offset_ = 0;
  std::string out_;
};

}  // namespace wrenmoor::proxy::engine::outbound::vless
