/*
 * Pads the first packets of a carried connection and decides when padding and the outer TLS can be
 * left. Write and ReadSome both feed what passes to the traffic filter, whose shared state tells
 * TLS 1.3 from older TLS and from other data. Write cuts its data into pieces, wraps them in
 * frames and, after a direct frame, bypasses the outer TLS; ReadSome strips the response header,
 * unpads, and switches on the server's command. The two directions switch independently of each
 * other.
 */
#include "proxy/engine/outbound/vless/vision.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/big_endian.h"
#include "base/random.h"

namespace wrenmoor::proxy::engine::outbound::vless {
namespace {

namespace asio = boost::asio;

// Frames are sized to fit the 8 KiB buffers of the flow's first servers.
constexpr std::size_t kFrameBuffer = 8192;
// 16 + 1 + 2 + 2 bytes. The id is counted for frames that go without one, too.
constexpr std::size_t kFrameOverhead = 21;  // id, command and the two lengths

constexpr std::string_view kApplicationData("\x17\x03\x03", 3);
// The length is given because the bytes start with a zero, which would end a plain C string at
// once.
constexpr std::string_view kTls13SupportedVersion("\x00\x2b\x00\x02\x03\x04", 6);
constexpr std::uint16_t kTlsAes128Ccm8 = 0x1305;

// Gives 0 to `bound` - 1; `bound` must not be zero.
std::size_t RandomBelow(std::size_t bound) {
  std::uint32_t value = 0;
  base::RandomBytes(&value, sizeof value);
  return value % bound;
}

// Pieces that each fit one frame, cut where a record starts when one does
// within reach.
std::vector<std::string_view> Pieces(std::string_view data) {
  std::vector<std::string_view> pieces;
  constexpr std::size_t kMost = kFrameBuffer - kFrameOverhead;
  while (data.size() >= kMost) {
    // The last record start within reach makes the piece as large as it can be. With none, or one
    // in the first 21 bytes, the cut falls at 4096, so the loop always gets on: 10000 bytes
    // without a record start become 4096 and 5904.
    std::size_t cut = data.substr(0, kMost).rfind(kApplicationData);
    if (cut == std::string_view::npos || cut < kFrameOverhead) cut = kFrameBuffer / 2;
    pieces.push_back(data.substr(0, cut));
    data.remove_prefix(cut);
  }
  if (!data.empty()) pieces.push_back(data);
  return pieces;
}

}  // namespace

void FilterVisionTraffic(std::string_view packet, VisionTraffic& traffic) {
  if (packet.empty()) return;
  // Counts non-empty packets of both directions together, since reading and writing share
  // `traffic`.
  --traffic.packets_to_filter;
  // Five bytes of record header and the handshake type behind it.
  if (packet.size() >= 6) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(packet[at]); };
    if (packet.substr(0, 3) == std::string_view("\x16\x03\x03", 3) && byte(5) == 0x02) {
      // The record's length plus its 5-byte header, so a length of 122 leaves 127 bytes to look
      // through, in this packet and those after it.
      traffic.remaining_server_hello = base::Uint16At(packet, 3) + 5;
      traffic.tls12_or_above = true;
      traffic.tls = true;
      if (packet.size() >= 79 && traffic.remaining_server_hello >= 79) {
        // The session id's length stands behind the record header (5), the handshake header (4),
        // the version (2) and the random (32). With a 32-byte id the cipher suite is at offsets 76
        // and 77.
        std::size_t session_id = byte(43);
        if (packet.size() >= 43 + session_id + 3) traffic.cipher = base::Uint16At(packet, 43 + session_id + 1);
      }
    } else if (packet.substr(0, 2) == std::string_view("\x16\x03", 2) && byte(5) == 0x01) {
      traffic.tls = true;
    }
  }
  if (traffic.remaining_server_hello <= 0) return;
  // Confines the search to the ServerHello's own bytes. It is taken before the subtraction, which
  // may go below zero when other records follow in the same packet.
  std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(traffic.remaining_server_hello), packet.size());
  traffic.remaining_server_hello -= static_cast<int>(packet.size());
  if (packet.substr(0, end).find(kTls13SupportedVersion) != std::string_view::npos) {
    // The supported-versions extension shows TLS 1.3. Its suites allow going direct, except the
    // CCM_8 one; either way the question is settled and filtering stops.
    traffic.direct = traffic.cipher >= 0x1301 && traffic.cipher <= 0x1305 && traffic.cipher != kTlsAes128Ccm8;
    traffic.packets_to_filter = 0;
  } else if (traffic.remaining_server_hello <= 0) {
    // The ServerHello has passed without the extension, so this is older TLS: `direct` stays false
    // and the outer TLS is kept.
    traffic.packets_to_filter = 0;
  }
}

bool IsWholeApplicationData(std::string_view bytes) {
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    if (bytes.size() < 5 || bytes.substr(0, 3) != kApplicationData) return false;
    std::size_t length = base::Uint16At(bytes, 3);
    // Subtracting from the size can't wrap, as at least 5 bytes are known to be there. A record
    // cut off at the end makes the whole answer false.
    if (length == 0 || bytes.size() - 5 < length) return false;
    bytes.remove_prefix(5 + length);
  }
  return true;
}

std::string VisionFrame(std::string_view content, VisionCommand command, std::string_view uuid, bool long_padding) {
  // Long padding brings content and padding together to 900 to 1399 bytes: content of 200 gets 700
  // to 1199. Otherwise the padding is 0 to 255 bytes.
  std::size_t padding =
      content.size() < 900 && long_padding ? RandomBelow(500) + 900 - content.size() : RandomBelow(256);
  std::size_t room = kFrameBuffer - kFrameOverhead;
  // Keeps the frame within 8192 bytes. The content must fit a two-byte length, which Pieces() sees
  // to for Write.
  padding = content.size() >= room ? 0 : std::min(padding, room - content.size());
  std::string frame;
  frame.reserve(uuid.size() + 5 + content.size() + padding);
  frame.append(uuid);
  frame.push_back(static_cast<char>(command));
  base::PutUint16(frame, static_cast<std::uint16_t>(content.size()));
  base::PutUint16(frame, static_cast<std::uint16_t>(padding));
  frame.append(content);
  frame.append(padding, '\0');
  return frame;
}

void VisionUnpadder::Take(std::string_view bytes, std::string& out) {
  // All three at -1 is the state before the first frame and after the last. The id and the head
  // must then arrive together, or the bytes pass unchanged.
  if (remaining_head_ == -1 && remaining_content_ == -1 && remaining_padding_ == -1) {
    if (bytes.size() < uuid_.size() + 5 || bytes.substr(0, uuid_.size()) != uuid_) {
      out.append(bytes);
      return;
    }
    bytes.remove_prefix(uuid_.size());
    remaining_head_ = 5;
  }
  while (!bytes.empty()) {
    if (remaining_head_ > 0) {
      int byte = static_cast<unsigned char>(bytes[0]);
      bytes.remove_prefix(1);
      // Counts down the five head bytes: command, content length, padding length, high bytes
      // first. It works a byte at a time because a head may be split between calls.
      switch (remaining_head_) {
        case 5:
          command_ = byte;
          break;
        case 4:
          remaining_content_ = byte << 8;
          break;
        case 3:
          remaining_content_ |= byte;
          break;
        case 2:
          remaining_padding_ = byte << 8;
          break;
        case 1:
          remaining_padding_ |= byte;
          break;
      }
      --remaining_head_;
    } else if (remaining_content_ > 0) {
      std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(remaining_content_));
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      remaining_content_ -= static_cast<int>(n);
    } else {
      std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(std::max(remaining_padding_, 0)));
      bytes.remove_prefix(n);
      remaining_padding_ -= static_cast<int>(n);
    }
    // Also reached right after a head whose two lengths are zero, so an empty frame ends without
    // needing another byte.
    if (remaining_head_ <= 0 && remaining_content_ <= 0 && remaining_padding_ <= 0) {
      if (command_ == static_cast<int>(VisionCommand::kContinue)) {
        // Later frames have no id, so the next byte is again a command.
        remaining_head_ = 5;
        continue;
      }
      // The last frame: whatever follows it is the data itself.
      remaining_head_ = remaining_content_ = remaining_padding_ = -1;
      out.append(bytes);
      return;
    }
  }
}

VisionStream::VisionStream(std::unique_ptr<net::Stream> tls, net::TlsBypass& bypass, std::string uuid)
    : tls_(std::move(tls)), bypass_(bypass), unpadder_(std::move(uuid)) {
  // Set before the first read, because the server may leave the outer TLS right behind the record
  // with its direct frame, and what follows that record is no longer encrypted by it.
  bypass_.ReadRecordByRecord();
}

std::string VisionStream::FirstFrame(std::string_view uuid) {
  // The id is sent here alone; Write leaves it out of its frames. The command says that more
  // frames follow.
  return VisionFrame({}, VisionCommand::kContinue, uuid, true);
}

net::Task<net::IoResult> VisionStream::ReadSome(asio::mutable_buffer buffer) {
  // Loops until there is content, since a read may bring nothing but padding or part of the
  // response header.
  while (offset_ == plain_.size()) {
    plain_.clear();
    offset_ = 0;
    if (wire_.empty()) wire_.resize(64 * 1024);
    auto read = co_await tls_->ReadSome(asio::buffer(wire_));
    std::string_view bytes(wire_.data(), read.bytes);
    if (!header_read_ && !bytes.empty()) {
      head_.append(bytes);
      if (head_[0] != 0) co_return net::IoResult{asio::error::connection_aborted, 0};
      // A zero byte, the length of the add-ons, and the add-ons: a second byte of 3 makes the
      // header 5 bytes long. Until all of it has come, the pieces gather in `head_`.
      std::size_t size = head_.size() >= 2 ? 2 + static_cast<unsigned char>(head_[1]) : 2;
      if (head_.size() < size) {
        bytes = {};
      } else {
        header_read_ = true;
        head_.erase(0, size);
        // `bytes` now points into `head_`, which is why `head_` is released only after the bytes
        // have been used.
        bytes = head_;
      }
    }
    if (!bytes.empty()) {
      bool leave = false;
      if (reading_direct_) {
        plain_.append(bytes);
      } else if (reading_padded_ || traffic_.packets_to_filter > 0) {
        unpadder_.Take(bytes, plain_);
        if (unpadder_.Within()) {
          reading_padded_ = true;
        } else if (unpadder_.command() == static_cast<int>(VisionCommand::kEnd)) {
          reading_padded_ = false;
        } else if (unpadder_.command() == static_cast<int>(VisionCommand::kDirect)) {
          reading_padded_ = false;
          leave = true;
        }
      } else {
        plain_.append(bytes);
      }
      // `plain_` was emptied before this read, so the filter sees this read's content alone,
      // without its padding.
      if (!reading_direct_ && traffic_.packets_to_filter > 0) FilterVisionTraffic(plain_, traffic_);
      if (leave) {
        // What came with this read has already been unpadded; the switch applies from the next
        // read on.
        bypass_.BypassReading();
        reading_direct_ = true;
      }
    }
    if (header_read_) std::string().swap(head_);
    // Content that came together with an error is handed out first.
    if (read.ec && offset_ == plain_.size()) co_return net::IoResult{read.ec, 0};
  }
  std::size_t n = std::min(buffer.size(), plain_.size() - offset_);
  std::memcpy(buffer.data(), plain_.data() + offset_, n);
  offset_ += n;
  co_return net::IoResult{{}, n};
}

net::Task<net::IoResult> VisionStream::Write(asio::const_buffer buffer) {
  std::string_view data(static_cast<const char*>(buffer.data()), buffer.size());
  if (data.empty()) co_return net::IoResult{};
  // Comes before the choice of frames, because this very packet may settle what the connection
  // carries.
  if (traffic_.packets_to_filter > 0) FilterVisionTraffic(data, traffic_);
  if (!writing_padded_) {
    auto written = co_await tls_->Write(buffer);
    co_return net::IoResult{written.ec, written.ec ? 0 : buffer.size()};
  }
  bool whole = IsWholeApplicationData(data);
  auto pieces = Pieces(data);
  bool long_padding = traffic_.tls;
  bool leave = false;
  auto last_command = [&] { return traffic_.direct ? VisionCommand::kDirect : VisionCommand::kEnd; };
  out_.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    bool last = i + 1 == pieces.size();
    if (traffic_.tls && piece.size() >= 6 && piece.substr(0, 3) == kApplicationData && whole) {
      // The carried TLS has begun its application data: the padding ends.
      leave = leave || traffic_.direct;
      out_ += VisionFrame(piece, last ? last_command() : VisionCommand::kContinue, {}, true);
      writing_padded_ = false;
      long_padding = false;
      continue;
    }
    // The count starts at 8 and is lowered before this test, so without a ServerHello the padding
    // ends by the seventh packet, both directions counted.
    if (!traffic_.tls12_or_above && traffic_.packets_to_filter <= 1) {
      // Not TLS after all: the padding ends a packet early, the rest goes as it is.
      writing_padded_ = false;
      out_ += VisionFrame(piece, VisionCommand::kEnd, {}, long_padding);
      for (std::size_t j = i + 1; j < pieces.size(); ++j) out_.append(pieces[j]);
      break;
    }
    // A record too long for one frame continues in pieces that don't start with a record header.
    // They land here, and the last of them has to carry the closing command.
    VisionCommand command = last && !writing_padded_ ? last_command() : VisionCommand::kContinue;
    out_ += VisionFrame(piece, command, {}, long_padding);
  }
  auto written = co_await tls_->Write(asio::buffer(out_));
  if (written.ec) co_return net::IoResult{written.ec, 0};
  // The frame that announces the switch must itself go through the outer TLS, so the bypass starts
  // only after it has been written.
  if (leave) bypass_.BypassWriting();
  co_return net::IoResult{{}, buffer.size()};
}

}  // namespace wrenmoor::proxy::engine::outbound::vless
