#include "proxy/engine/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/engine/testing/hex.h"

namespace wrenmoor::proxy::engine::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

constexpr std::string_view kLongKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 4231 and RFC 2202: a short key, a key shorter than the digest, and a
// key longer than the block, which is hashed first.
TEST(Hmac, MatchesTheStandardVectors) {
  struct Case {
    std::string key;
    std::string_view data;
    std::string_view sha256;
    std::string_view sha1;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(131, '\xaa'), kLongKeyData, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", ""},
      {std::string(80, '\xaa'), kLongKeyData, "", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " with a key of " + std::to_string(c.key.size()) + " bytes");
    if (!c.sha256.empty()) {
      EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.sha256);
    }
    if (c.sha1.empty()) continue;
    HmacSha1Stream stream(c.key);
    for (char byte : c.data) stream.Update(std::string_view(&byte, 1));
    EXPECT_EQ(Hex(stream.Sum()), c.sha1);
  }
}

TEST(Hmac, StreamSumAndCopyLeaveTheStreamAsItWas) {
  HmacSha1Stream stream("Jefe");
  stream.Update("what do ya want ");
  HmacSha1Stream tried = stream;
  tried.Update("something else");
  (void)stream.Sum();
  stream.Update("for nothing?");
  EXPECT_EQ(Hex(stream.Sum()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hex(stream.Sum()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_NE(tried.Sum(), stream.Sum());
}

// RFC 5869, test cases 4 and 7 (no salt), a length of one block, and a
// shadowsocks session key: two blocks, the second one cut.
TEST(Hkdf, MatchesTheStandardVectors) {
  struct Case {
    std::string secret;
    std::string salt;
    std::string info;
    std::size_t length;
    std::string_view okm;
  };
  const Case cases[] = {
      {std::string(11, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {std::string(22, '\x0c'), "", "", 42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
      {std::string(22, '\x0c'), "", "", 20, "2c91117204d745f3500d636a62f64f0ab3bae548"},
      {Unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
       Unhex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"), "ss-subkey", 32,
       "607a04298efc2fee4ef18739c34f80d6798f990bc79a099332993a4ac7cfb293"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okm);
    EXPECT_EQ(Hex(HkdfSha1(c.secret, c.salt, c.info, c.length)), c.okm);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::crypto
