#include "proxy/engine/transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenmoor::proxy::engine::transport::websocket {
namespace {

// What a client frames (masked, each length form) a server reads back
// whole, in one piece or byte by byte.
TEST(FrameCodec, ClientFramesReadBackAtEverySize) {
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 125u, 126u, 127u, 65535u, 65536u, 70001u}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + 7);
    FrameCodec client;
    std::string wire;
    client.Encode(plain, wire);
    FrameCodec whole;
    std::string read;
    ASSERT_TRUE(whole.Decode(wire, read));
    EXPECT_TRUE(read == plain);
    FrameCodec bytewise;
    std::string pieces;
    for (char c : wire) ASSERT_TRUE(bytewise.Decode(std::string_view(&c, 1), pieces));
    EXPECT_TRUE(pieces == plain);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::transport::websocket
