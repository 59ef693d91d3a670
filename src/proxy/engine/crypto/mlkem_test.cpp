#include "proxy/engine/crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "proxy/engine/testing/hex.h"

namespace wrenmoor::proxy::engine::crypto {
namespace {

std::string Shake128(std::string_view data, std::size_t length) {
  std::string out(length, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// The accumulated vectors of Go's crypto/internal/fips140/mlkem
// (TestAccumulated, its short form of 100 rounds): seeds, messages and
// random ciphertexts read in turn from SHAKE128 of nothing; every key,
// ciphertext and shared key absorbed, in order, by a second SHAKE128 whose
// first 32 bytes are the expected digest.
TEST(MlKem768, MatchesTheAccumulatedVectors) {
  constexpr int kRounds = 100;
  constexpr std::size_t kPerRound = kMlKem768SeedSize + 32 + kMlKem768CiphertextSize;
  std::string source = Shake128("", kRounds * kPerRound);
  std::string absorbed;
  for (int i = 0; i < kRounds; ++i) {
    std::string_view round = std::string_view(source).substr(i * kPerRound, kPerRound);
    auto key = MlKem768::FromSeed(round.substr(0, kMlKem768SeedSize));
    ASSERT_TRUE(key);
    absorbed += key->PublicKey();
    auto sealed = MlKem768Encapsulate(key->PublicKey(), round.substr(kMlKem768SeedSize, 32));
    ASSERT_TRUE(sealed);
    absorbed += sealed->first + sealed->second;
    auto opened = key->Decapsulate(sealed->first);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, sealed->second);
    auto rejected = key->Decapsulate(round.substr(kMlKem768SeedSize + 32));
    ASSERT_TRUE(rejected);
    absorbed += *rejected;
  }
  EXPECT_EQ(testing::Hex(Shake128(absorbed, 32)), "1114b1b6699ed191734fa339376afa7e285c9e6acf6ff0177d346696ce564415");
}

TEST(MlKem768, RefusesMalformedInputs) {
  auto key = MlKem768::Generate();
  ASSERT_TRUE(key);
  EXPECT_FALSE(MlKem768::FromSeed(std::string(63, 'x')));
  EXPECT_FALSE(key->Decapsulate(std::string(kMlKem768CiphertextSize - 1, '\0')));
  EXPECT_FALSE(MlKem768Encapsulate(key->PublicKey().substr(1), std::string(32, 'm')));
  // A coefficient of q or more is no encapsulation key.
  std::string bad = key->PublicKey();
  bad[0] = '\xff';
  bad[1] = '\x0f';
  EXPECT_FALSE(MlKem768Encapsulate(bad, std::string(32, 'm')));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::crypto
