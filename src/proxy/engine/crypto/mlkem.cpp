#include "proxy/engine/crypto/mlkem.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace wrenmoor::proxy::engine::crypto {
namespace {

constexpr int kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;

using Poly = std::array<std::int32_t, kN>;
using Vec = std::array<Poly, kK>;

std::string Hash(const EVP_MD* md, std::string_view data, std::size_t xof_length = 0) {
  std::string out(xof_length ? xof_length : static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (xof_length) {
    EVP_DigestFinalXOF(ctx, p, out.size());
  } else {
    EVP_DigestFinal_ex(ctx, p, nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string H(std::string_view data) { return Hash(EVP_sha3_256(), data); }
std::string G(std::string_view data) { return Hash(EVP_sha3_512(), data); }
std::string J(std::string_view data) { return Hash(EVP_shake256(), data, 32); }

std::int32_t Mod(std::int64_t x) {
  auto r = static_cast<std::int32_t>(x % kQ);
  return r < 0 ? r + kQ : r;
}

std::int32_t Power(std::int32_t base, int exponent) {
  std::int64_t out = 1;
  for (int i = 0; i < exponent; ++i) out = out * base % kQ;
  return static_cast<std::int32_t>(out);
}

int BitReverse7(int i) {
  int out = 0;
  for (int b = 0; b < 7; ++b) out |= ((i >> b) & 1) << (6 - b);
  return out;
}

struct Tables {
  std::array<std::int32_t, 128> zetas;
  std::array<std::int32_t, 128> gammas;
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = Power(17, BitReverse7(i));
      gammas[i] = Power(17, 2 * BitReverse7(i) + 1);
    }
  }
};
const Tables& Constants() {
  static const Tables tables;
  return tables;
}

void Ntt(Poly& f) {
  const auto& z = Constants().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int64_t zeta = z[i++];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = Mod(zeta * f[j + len]);
        f[j + len] = Mod(f[j] - t);
        f[j] = Mod(f[j] + t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  const auto& z = Constants().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int64_t zeta = z[i--];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = f[j];
        f[j] = Mod(t + f[j + len]);
        f[j + len] = Mod(zeta * (f[j + len] - t));
      }
    }
  }
  for (auto& c : f) c = Mod(static_cast<std::int64_t>(c) * 3303);
}

// f + g*h in the NTT domain.
void MultiplyAdd(Poly& out, const Poly& f, const Poly& g) {
  const auto& gammas = Constants().gammas;
  for (int i = 0; i < 128; ++i) {
    std::int64_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    out[2 * i] = Mod(out[2 * i] + a0 * b0 + Mod(a1 * b1) * gammas[i]);
    out[2 * i + 1] = Mod(out[2 * i + 1] + a0 * b1 + a1 * b0);
  }
}

Poly SampleNtt(std::string_view rho, int j, int i) {
  std::string seed(rho);
  seed.push_back(static_cast<char>(j));
  seed.push_back(static_cast<char>(i));
  Poly out{};
  // Almost always enough; a longer squeeze starts with the same bytes.
  for (std::size_t length = 168 * 5;; length *= 2) {
    std::string stream = Hash(EVP_shake128(), seed, length);
    auto* b = reinterpret_cast<const unsigned char*>(stream.data());
    int n = 0;
    for (std::size_t at = 0; at + 3 <= stream.size() && n < kN; at += 3) {
      int d1 = b[at] | (b[at + 1] & 0x0f) << 8;
      int d2 = b[at + 1] >> 4 | b[at + 2] << 4;
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < kN) out[n++] = d2;
    }
    if (n == kN) return out;
  }
}

// SamplePolyCBD with eta 2 of PRF(s, n).
Poly SampleNoise(std::string_view s, int n) {
  std::string seed(s);
  seed.push_back(static_cast<char>(n));
  std::string bytes = Hash(EVP_shake256(), seed, 128);
  auto bit = [&bytes](int k) { return (static_cast<unsigned char>(bytes[k / 8]) >> (k % 8)) & 1; };
  Poly out{};
  for (int i = 0; i < kN; ++i) {
    int x = bit(4 * i) + bit(4 * i + 1);
    int y = bit(4 * i + 2) + bit(4 * i + 3);
    out[i] = Mod(x - y);
  }
  return out;
}

void Encode(std::string& out, const Poly& f, int d) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : f) {
    acc |= static_cast<std::uint32_t>(c) << bits;
    bits += d;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly Decode(std::string_view in, int d) {
  Poly out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (auto& c : out) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at++])) << bits;
      bits += 8;
    }
    c = static_cast<std::int32_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
  return out;
}

std::int32_t Compress(std::int32_t x, int d) {
  std::uint64_t v = (static_cast<std::uint64_t>(x) << d) + kQ / 2;
  return static_cast<std::int32_t>((v / kQ) & ((1u << d) - 1));
}

std::int32_t Decompress(std::int32_t y, int d) {
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(y) * kQ + (1u << (d - 1))) >> d);
}

using Matrix = std::array<Vec, kK>;

Matrix ExpandA(std::string_view rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) a[i][j] = SampleNtt(rho, j, i);
  }
  return a;
}

std::string Encrypt(std::string_view ek, std::string_view m, std::string_view r) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = Decode(ek.substr(i * kPolyBytes, kPolyBytes), 12);
  Matrix a = ExpandA(ek.substr(kK * kPolyBytes, 32));
  int n = 0;
  Vec y;
  for (auto& p : y) {
    p = SampleNoise(r, n++);
    Ntt(p);
  }
  Vec e1;
  for (auto& p : e1) p = SampleNoise(r, n++);
  Poly e2 = SampleNoise(r, n);
  std::string out;
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MultiplyAdd(u, a[j][i], y[j]);
    InverseNtt(u);
    for (int k = 0; k < kN; ++k) u[k] = Compress(Mod(u[k] + e1[i][k]), kDu);
    Encode(out, u, kDu);
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) MultiplyAdd(v, t[i], y[i]);
  InverseNtt(v);
  Poly mu = Decode(m, 1);
  for (int k = 0; k < kN; ++k) v[k] = Compress(Mod(v[k] + e2[k] + Decompress(mu[k], 1)), kDv);
  Encode(out, v, kDv);
  return out;
}

std::string Decrypt(std::string_view secret, std::string_view c) {
  constexpr std::size_t kUBytes = kN * kDu / 8;
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(c.substr(i * kUBytes, kUBytes), kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    MultiplyAdd(w, Decode(secret.substr(i * kPolyBytes, kPolyBytes), 12), u);
  }
  InverseNtt(w);
  Poly v = Decode(c.substr(kK * kUBytes), kDv);
  for (int k = 0; k < kN; ++k) w[k] = Compress(Mod(Decompress(v[k], kDv) - w[k]), 1);
  std::string m;
  Encode(m, w, 1);
  return m;
}

}  // namespace

std::optional<MlKem768> MlKem768::Generate() {
  std::string seed(kMlKem768SeedSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    return std::nullopt;
  }
  return FromSeed(seed);
}

std::optional<MlKem768> MlKem768::FromSeed(std::string_view seed) {
  if (seed.size() != kMlKem768SeedSize) return std::nullopt;
  std::string d(seed.substr(0, 32));
  d.push_back(static_cast<char>(kK));
  std::string rho_sigma = G(d);
  std::string_view rho = std::string_view(rho_sigma).substr(0, 32);
  std::string_view sigma = std::string_view(rho_sigma).substr(32);
  Matrix a = ExpandA(rho);
  int n = 0;
  Vec s;
  for (auto& p : s) {
    p = SampleNoise(sigma, n++);
    Ntt(p);
  }
  Vec e;
  for (auto& p : e) {
    p = SampleNoise(sigma, n++);
    Ntt(p);
  }
  MlKem768 key;
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MultiplyAdd(t, a[i][j], s[j]);
    Encode(key.public_, t, 12);
    Encode(key.secret_, s[i], 12);
  }
  key.public_.append(rho);
  key.public_hash_ = H(key.public_);
  key.z_ = std::string(seed.substr(32));
  return key;
}

std::optional<std::string> MlKem768::Decapsulate(std::string_view ciphertext) const {
  if (ciphertext.size() != kMlKem768CiphertextSize) return std::nullopt;
  std::string m = Decrypt(secret_, ciphertext);
  std::string kr = G(m + public_hash_);
  std::string again = Encrypt(public_, m, std::string_view(kr).substr(32));
  std::string rejected = J(z_ + std::string(ciphertext));
  // The same work whichever key comes out.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < again.size(); ++i) differ |= static_cast<unsigned char>(again[i] ^ ciphertext[i]);
  auto mask = static_cast<unsigned char>(-static_cast<int>(differ != 0));
  std::string out(kMlKem768SharedSize, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((static_cast<unsigned char>(kr[i]) & ~mask) |
                               (static_cast<unsigned char>(rejected[i]) & mask));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> MlKem768Encapsulate(std::string_view public_key,
                                                                       std::string_view m) {
  if (public_key.size() != kMlKem768PublicKeySize || m.size() != 32) return std::nullopt;
  // The modulus check: every coefficient encoded below q.
  for (int i = 0; i < kK; ++i) {
    Poly t = Decode(public_key.substr(i * kPolyBytes, kPolyBytes), 12);
    for (auto c : t) {
      if (c >= kQ) return std::nullopt;
    }
  }
  std::string kr = G(std::string(m) + H(public_key));
  std::string c = Encrypt(public_key, m, std::string_view(kr).substr(32));
  return std::make_pair(std::move(c), kr.substr(0, 32));
}

}  // namespace wrenmoor::proxy::engine::crypto
