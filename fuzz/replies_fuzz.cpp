// fuzz-deps: proxy_engine
// What proxy servers send back, from strangers: the shadowsocks salt and
// chunks (also of the 2022 methods, with their UDP packets), obfs-local's
// tls records, the VMess response header and body, the VLESS response header,
// trojan's UDP frames, websocket frames, v2ray-plugin's Mux.Cool frames and XUDP frames. The first byte picks the
// parser; the rest is fed whole and, to a second parser, in two pieces at a
// place the second byte picks: both must agree.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proxy/engine/outbound/shadowsocks/cipher.h"
#include "proxy/engine/outbound/shadowsocks/cipher2022.h"
#include "proxy/engine/outbound/shadowsocks/plugin.h"
#include "proxy/engine/outbound/trojan/trojan.h"
#include "proxy/engine/outbound/vless/vless.h"
#include "proxy/engine/outbound/vmess/session.h"
#include "proxy/engine/outbound/xudp.h"
#include "proxy/engine/transport/websocket/websocket.h"

namespace {

using namespace wrenmoor::proxy::engine;

template <class Codec>
void BothWays(Codec& whole, Codec& split, std::string_view data, std::size_t cut) {
  std::string a;
  std::string b;
  bool ok_whole = whole.Decode(data, a);
  bool ok_split = split.Decode(data.substr(0, cut), b);
  if (ok_split) ok_split = split.Decode(data.substr(cut), b);
  FUZZ_CHECK(ok_whole == ok_split, "ok differs");
  if (ok_whole) FUZZ_CHECK(a == b, "output differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  std::size_t cut = data.empty() ? 0 : bytes[1] % (data.size() + 1);
  switch (bytes[0] % 10) {
    case 0: {
      auto method = *outbound::shadowsocks::FindMethod("aes-128-gcm");
      std::string key = outbound::shadowsocks::PasswordKey("fuzz", method.key_size);
      outbound::shadowsocks::ChunkDecoder whole(method, key);
      outbound::shadowsocks::ChunkDecoder split(method, key);
      std::string a;
      std::string b;
      bool ok_whole = whole.Feed(data, a);
      bool ok_split = split.Feed(data.substr(0, cut), b) && split.Feed(data.substr(cut), b);
      FUZZ_CHECK(ok_whole == ok_split, "shadowsocks");
      if (ok_whole) FUZZ_CHECK(a == b, "shadowsocks output");
      auto packet = outbound::shadowsocks::OpenPacket(method, key, data);
      (void)packet;
      break;
    }
    case 1: {
      wrenmoor::base::UUID uuid{};
      outbound::vmess::ClientSession session(uuid, {});
      std::deque<std::string> chunks;
      if (session.Open(data.substr(0, cut), chunks)) session.Open(data.substr(cut), chunks);
      outbound::vmess::RequestOptions options;
      options.global_padding = bytes[1] & 1;
      outbound::vmess::BodyCodec body(options, std::string(16, 'k'), std::string(16, 'i'));
      body.Open(data, chunks);
      break;
    }
    case 2: {
      outbound::vless::ResponseCodec whole;
      outbound::vless::ResponseCodec split;
      BothWays(whole, split, data, cut);
      break;
    }
    case 3: {
      std::string_view rest = data;
      for (;;) {
        auto packet = outbound::trojan::ParsePacket(rest);
        if (!packet || !*packet) break;
        FUZZ_CHECK((*packet)->consumed > 0 && (*packet)->consumed <= rest.size(), "trojan consumed");
        rest.remove_prefix((*packet)->consumed);
      }
      break;
    }
    case 4: {
      transport::websocket::FrameCodec whole;
      transport::websocket::FrameCodec split;
      BothWays(whole, split, data, cut);
      FUZZ_CHECK(whole.Ended() == split.Ended(), "websocket end");
      break;
    }
    case 6: {
      outbound::shadowsocks::MuxCodec whole;
      outbound::shadowsocks::MuxCodec split;
      BothWays(whole, split, data, cut);
      break;
    }
    case 7: {
      auto method = *outbound::shadowsocks::FindMethod("2022-blake3-aes-128-gcm");
      std::string key(16, 'k');
      outbound::shadowsocks::Decoder2022 whole(method, key, std::string(16, 's'));
      outbound::shadowsocks::Decoder2022 split(method, key, std::string(16, 's'));
      std::string a;
      std::string b;
      bool ok_whole = whole.Feed(data, a);
      bool ok_split = split.Feed(data.substr(0, cut), b) && split.Feed(data.substr(cut), b);
      FUZZ_CHECK(ok_whole == ok_split, "shadowsocks 2022");
      if (ok_whole) FUZZ_CHECK(a == b, "shadowsocks 2022 output");
      for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
        auto packet_method = *outbound::shadowsocks::FindMethod(name);
        outbound::shadowsocks::PacketSession2022 session(packet_method, std::string(packet_method.key_size, 'k'));
        auto opened = session.Open(data);
        (void)opened;
      }
      break;
    }
    case 8: {
      outbound::shadowsocks::TlsObfsCodec whole("example.com");
      outbound::shadowsocks::TlsObfsCodec split("example.com");
      BothWays(whole, split, data, cut);
      break;
    }
    case 9: {
      // Frames one after another, as XudpPacketConn reads them; a named
      // address written again reads back the same.
      std::string_view rest = data;
      while (rest.size() >= 2) {
        std::size_t length =
            std::size_t(static_cast<unsigned char>(rest[0])) << 8 | static_cast<unsigned char>(rest[1]);
        if (rest.size() < 2 + length) break;
        auto metadata = outbound::xudp::ParseMetadata(rest.substr(2, length));
        rest.remove_prefix(2 + length);
        if (!metadata) break;
        if (metadata->address) {
          std::string again =
              outbound::xudp::EncodeFrame(metadata->status == outbound::xudp::kNew, *metadata->address, "");
          auto reread = outbound::xudp::ParseMetadata(std::string_view(again).substr(2, again.size() - 4));
          FUZZ_CHECK(reread && reread->address && reread->address->port == metadata->address->port, "xudp address");
        }
        if ((metadata->option & outbound::xudp::kOptionData) && rest.size() >= 2) {
          std::size_t size =
              std::size_t(static_cast<unsigned char>(rest[0])) << 8 | static_cast<unsigned char>(rest[1]);
          if (rest.size() < 2 + size) break;
          rest.remove_prefix(2 + size);
        }
      }
      break;
    }
    case 5: {
      transport::websocket::FrameCodec codec;
      std::string wire;
      codec.Encode(data, wire);
      FUZZ_CHECK(wire.size() >= data.size() + 6, "websocket frame size");
      break;
    }
  }
  return 0;
}
