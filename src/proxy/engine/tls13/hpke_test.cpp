#include "proxy/engine/tls13/hpke.h"

#include <gtest/gtest.h>

namespace wrenmoor::proxy::engine::tls13::hpke {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode, the first encryption.
TEST(Hpke, BaseModeMatchesThePublishedVectors) {
  auto ephemeral = DeriveKeyPair(Unhex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  auto recipient = DeriveKeyPair(Unhex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  ASSERT_TRUE(ephemeral && recipient);
  EXPECT_EQ(Hex(ephemeral->PrivateKey()), "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(Hex(ephemeral->PublicKey()), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(Hex(recipient->PrivateKey()), "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  EXPECT_EQ(Hex(recipient->PublicKey()), "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

  std::string info = Unhex("4f6465206f6e2061204772656369616e2055726e");
  auto sender = SetupBaseSender(recipient->PublicKey(), info, kHkdfSha256, kAes128Gcm, &*ephemeral);
  ASSERT_TRUE(sender) << sender.error().message();
  EXPECT_EQ(Hex(sender->enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(Hex(sender->shared_secret), "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
  EXPECT_EQ(Hex(sender->context.Key()), "4531685d41d65f03dc48f6b8302c05b0");
  EXPECT_EQ(Hex(sender->context.BaseNonce()), "56d890e5accaaf011cff4b7d");
  EXPECT_EQ(Hex(sender->context.ExporterSecret()), "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8");
  std::string aad = Unhex("436f756e742d30");
  std::string plain = Unhex("4265617574792069732074727574682c20747275746820626561757479");
  std::string sealed = sender->context.Seal(aad, plain);
  EXPECT_EQ(Hex(sealed), "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");

  auto receiver = SetupBaseReceiver(sender->enc, *recipient, info, kHkdfSha256, kAes128Gcm);
  ASSERT_TRUE(receiver) << receiver.error().message();
  std::string tampered = sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(receiver->Open(aad, tampered));
  // A failed open still used its sequence number; a fresh receiver opens.
  auto again = SetupBaseReceiver(sender->enc, *recipient, info, kHkdfSha256, kAes128Gcm);
  EXPECT_EQ(again->Open(aad, sealed), plain);
  // The next message takes the next nonce: both ends keep step.
  std::string second = sender->context.Seal("Count-1", "more");
  EXPECT_EQ(again->Open("Count-1", second), "more");
}

TEST(Hpke, RefusesWhatItCannotDo) {
  auto recipient = DeriveKeyPair(std::string(32, 'r'));
  ASSERT_TRUE(recipient);
  EXPECT_FALSE(SetupBaseSender(recipient->PublicKey(), "", 0x0002, kAes128Gcm));
  EXPECT_FALSE(SetupBaseSender(recipient->PublicKey(), "", kHkdfSha256, 0x0004));
  EXPECT_FALSE(SetupBaseSender(std::string(31, 'k'), "", kHkdfSha256, kAes128Gcm));
  EXPECT_FALSE(SetupBaseReceiver(std::string(32, '\0'), *recipient, "", kHkdfSha256, kAes128Gcm));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::tls13::hpke
