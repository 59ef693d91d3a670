#include "extension/crx.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"

namespace wrenmoor::extension {

const base::Error ErrCrxSignature = base::Error::New("CRX package signature does not verify");

namespace {

const base::Error kEOF = base::Error::New("EOF");
const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");
constexpr std::string_view kSignedDataContext("CRX3 SignedData\0", 16);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kHeaderProofRsa = 2;
constexpr std::uint32_t kHeaderProofEcdsa = 3;
constexpr std::uint32_t kHeaderSignedData = 10000;

base::Error Refused(std::string_view why) {
  return base::Error::Wrapping(std::string(ErrCrxSignature.message()) + ": " + std::string(why), {ErrCrxSignature});
}

// io.ReadFull: EOF when nothing was read, unexpected EOF when part was.
base::Error ReadFull(int fd, const std::filesystem::path& path, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (r == 0) return got == 0 ? kEOF : kUnexpectedEOF;
    got += static_cast<std::size_t>(r);
  }
  return {};
}

base::Result<std::uint32_t> ReadU32(int fd, const std::filesystem::path& path) {
  unsigned char b[4];
  WRENMOOR_RETURN_IF_ERROR(ReadFull(fd, path, reinterpret_cast<char*>(b), 4));
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

base::Result<std::string> ReadBytes(int fd, const std::filesystem::path& path, std::uint64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  WRENMOOR_RETURN_IF_ERROR(ReadFull(fd, path, out.data(), out.size()));
  return out;
}

// One field of a protobuf message.
struct Field {
  std::uint64_t number = 0;
  int wire = 0;
  std::string_view bytes;  // LEN fields
};

bool ReadVarint(std::string_view& in, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The next field of `in`; false at the end, `bad` set when the input is malformed.
bool NextField(std::string_view& in, Field& f, bool& bad) {
  if (in.empty()) return false;
  std::uint64_t key = 0;
  if (!ReadVarint(in, key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) {
    bad = true;
    return false;
  }
  f.number = key >> 3;
  f.wire = static_cast<int>(key & 7);
  f.bytes = {};
  std::uint64_t value = 0;
  switch (f.wire) {
    case 0:
      if (!ReadVarint(in, value)) bad = true;
      break;
    case 1:
    case 5: {
      const std::size_t n = f.wire == 1 ? 8 : 4;
      if (in.size() < n) {
        bad = true;
      } else {
        in.remove_prefix(n);
      }
      break;
    }
    case 2:
      if (!ReadVarint(in, value) || value > in.size()) {
        bad = true;
      } else {
        f.bytes = in.substr(0, static_cast<std::size_t>(value));
        in.remove_prefix(static_cast<std::size_t>(value));
      }
      break;
    default:
      bad = true;
  }
  return !bad;
}

struct Proof {
  std::string_view public_key;
  std::string_view signature;
  bool rsa = true;
};

struct Crx3Header {
  std::vector<Proof> proofs;
  std::string_view signed_data;
  bool has_signed_data = false;
};

bool ParseProof(std::string_view in, Proof& proof) {
  Field f;
  bool bad = false;
  while (NextField(in, f, bad)) {
    if (f.wire != 2) continue;
    if (f.number == 1) proof.public_key = f.bytes;
    if (f.number == 2) proof.signature = f.bytes;
  }
  return !bad;
}

bool ParseCrx3Header(std::string_view in, Crx3Header& header) {
  Field f;
  bool bad = false;
  while (NextField(in, f, bad)) {
    if (f.wire != 2) continue;
    if (f.number == kHeaderProofRsa || f.number == kHeaderProofEcdsa) {
      Proof proof;
      proof.rsa = f.number == kHeaderProofRsa;
      if (!ParseProof(f.bytes, proof)) return false;
      header.proofs.push_back(proof);
    } else if (f.number == kHeaderSignedData) {
      header.signed_data = f.bytes;
      header.has_signed_data = true;
    }
  }
  return !bad;
}

// The crx_id of a SignedData message.
bool ParseSignedId(std::string_view in, std::string_view& id) {
  Field f;
  bool bad = false;
  while (NextField(in, f, bad)) {
    if (f.wire == 2 && f.number == 1) id = f.bytes;
  }
  return !bad;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A running check of one signature.
struct Verifier {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  std::string signature;
};

base::Result<Verifier> StartVerifier(std::string_view der_key, std::string_view signature, int key_type,
                                     const EVP_MD* digest) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_key.data());
  Verifier v;
  v.key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der_key.size())));
  if (!v.key || p != reinterpret_cast<const unsigned char*>(der_key.data()) + der_key.size()) {
    return base::Fail(Refused("public key cannot be read"));
  }
  if (EVP_PKEY_get_base_id(v.key.get()) != key_type) return base::Fail(Refused("public key of another kind"));
  v.ctx.reset(EVP_MD_CTX_new());
  if (!v.ctx || EVP_DigestVerifyInit(v.ctx.get(), nullptr, digest, nullptr, v.key.get()) != 1) {
    return base::Fail(Refused("public key cannot verify"));
  }
  v.signature = std::string(signature);
  return v;
}

base::Error Update(std::vector<Verifier>& verifiers, std::string_view data) {
  for (auto& v : verifiers) {
    if (EVP_DigestVerifyUpdate(v.ctx.get(), data.data(), data.size()) != 1) return Refused("digest failed");
  }
  return {};
}

std::string LittleEndian32(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

base::Result<std::vector<Verifier>> Crx3Verifiers(std::string_view raw_header) {
  Crx3Header header;
  if (!ParseCrx3Header(raw_header, header)) return base::Fail(Refused("malformed CRX3 header"));
  std::string_view id;
  if (!header.has_signed_data || !ParseSignedId(header.signed_data, id) || id.size() != 16) {
    return base::Fail(Refused("CRX3 header without a signed id"));
  }
  std::vector<Verifier> verifiers;
  bool id_proven = false;
  for (const Proof& proof : header.proofs) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(proof.public_key.data()), proof.public_key.size(), hash);
    if (std::string_view(reinterpret_cast<const char*>(hash), 16) == id) id_proven = true;
    WRENMOOR_ASSIGN_OR_RETURN(
        auto v, StartVerifier(proof.public_key, proof.signature, proof.rsa ? EVP_PKEY_RSA : EVP_PKEY_EC, EVP_sha256()));
    verifiers.push_back(std::move(v));
  }
  if (verifiers.empty() || !id_proven) return base::Fail(Refused("no proof by the key of the signed id"));
  WRENMOOR_RETURN_IF_ERROR(Update(verifiers, kSignedDataContext));
  WRENMOOR_RETURN_IF_ERROR(Update(verifiers, LittleEndian32(static_cast<std::uint32_t>(header.signed_data.size()))));
  WRENMOOR_RETURN_IF_ERROR(Update(verifiers, header.signed_data));
  return verifiers;
}

}  // namespace

base::Error CopyVerifiedCrxPayload(const std::filesystem::path& path,
                                   const std::function<base::Result<int>()>& open_temp) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  char magic[4];
  if (auto err = ReadFull(fd.get(), path, magic, 4)) return base::Errorf("read crx magic: %w", err);
  if (std::string_view(magic, 4) != "Cr24") {
    return base::Errorf("not a valid CRX file (magic: %x)", std::string(magic, 4));
  }
  auto version = ReadU32(fd.get(), path);
  if (!version) return base::Errorf("read crx version: %w", version.error());

  std::vector<Verifier> verifiers;
  std::uint64_t payload_offset = 0;
  if (*version == 2) {
    WRENMOOR_ASSIGN_OR_RETURN(const std::uint32_t key_length, ReadU32(fd.get(), path));
    WRENMOOR_ASSIGN_OR_RETURN(const std::uint32_t signature_length, ReadU32(fd.get(), path));
    if (std::uint64_t{key_length} + signature_length > size - std::min<std::uint64_t>(size, 16)) {
      return Refused("CRX2 lengths beyond the end of the file");
    }
    WRENMOOR_ASSIGN_OR_RETURN(const std::string key, ReadBytes(fd.get(), path, key_length));
    WRENMOOR_ASSIGN_OR_RETURN(const std::string signature, ReadBytes(fd.get(), path, signature_length));
    WRENMOOR_ASSIGN_OR_RETURN(auto v, StartVerifier(key, signature, EVP_PKEY_RSA, EVP_sha1()));
    verifiers.push_back(std::move(v));
    payload_offset = 16 + std::uint64_t{key_length} + signature_length;
  } else if (*version == 3) {
    WRENMOOR_ASSIGN_OR_RETURN(const std::uint32_t header_length, ReadU32(fd.get(), path));
    if (header_length > size - std::min<std::uint64_t>(size, 12)) {
      return Refused("CRX3 header beyond the end of the file");
    }
    WRENMOOR_ASSIGN_OR_RETURN(const std::string header, ReadBytes(fd.get(), path, header_length));
    WRENMOOR_ASSIGN_OR_RETURN(verifiers, Crx3Verifiers(header));
    payload_offset = 12 + std::uint64_t{header_length};
  } else {
    return base::Errorf("unsupported CRX version: %d", *version);
  }

  WRENMOOR_ASSIGN_OR_RETURN(const int out, open_temp());
  std::vector<char> buf(kChunk);
  for (std::uint64_t left = size - payload_offset; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto err = ReadFull(fd.get(), path, buf.data(), want)) return err;
    WRENMOOR_RETURN_IF_ERROR(Update(verifiers, std::string_view(buf.data(), want)));
    for (std::size_t off = 0; off < want;) {
      const ssize_t w = ::write(out, buf.data() + off, want - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write temporary CRX archive: %w", base::PathError("write", "temporary archive", errno));
      }
      off += static_cast<std::size_t>(w);
    }
    left -= want;
  }
  for (auto& v : verifiers) {
    if (EVP_DigestVerifyFinal(v.ctx.get(), reinterpret_cast<const unsigned char*>(v.signature.data()),
                              v.signature.size()) != 1) {
      return Refused("a proof does not match the package");
    }
  }
  return {};
}

}  // namespace wrenmoor::extension
