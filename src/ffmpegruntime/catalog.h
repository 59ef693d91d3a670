// The signed FFmpeg catalog: for each platform one downloadable build with
// the size and SHA-256 of its archive, its executable and its licence. No
// byte is downloaded, expanded or trusted unless a catalog whose Ed25519
// signature verifies against the public key in effect names it. Also the
// pieces the runtime's other files share: the errors, the version rule, the
// safe archive path rule, the regular-file reader and the stored receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::ffmpegruntime {

extern const base::Error ErrNotInstalled;         // "FFmpeg runtime is not installed"
extern const base::Error ErrUnsupportedPlatform;  // "FFmpeg runtime platform is not supported"
extern const base::Error ErrInvalidCatalog;       // "FFmpeg runtime catalog is invalid"
extern const base::Error ErrIntegrity;            // "FFmpeg runtime integrity verification failed"
extern const base::Error ErrUsedByCustomPath;     // "FFmpeg runtime is used by a custom path"
extern const base::Error ErrTrashUnavailable;     // "FFmpeg runtime system trash is unavailable"

// "<sentinel's text>: <detail>", recognisable as the sentinel.
base::Error Detail(const base::Error& sentinel, std::string_view detail);

inline constexpr std::int64_t kMaxArchiveSize = 268435456;
inline constexpr std::int64_t kMaxBinarySize = 536870912;
inline constexpr std::int64_t kMaxLicenseSize = 1048576;
inline constexpr std::size_t kMaxCatalogSize = 131072;
inline constexpr std::size_t kMaxReceiptSize = 393216;
inline constexpr const char* kLicenseID = "GPL-2.0-or-later";

struct Artifact {
  std::string platform;
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::string binary_sha256;
  std::int64_t binary_size = 0;
  std::string license_url;
  std::string license_sha256;
  std::string readme_url;
  std::string source_url;
  std::string archive;        // "", "gzip" or "tar.gz"
  std::string binary_entry;   // tar.gz: the member that is the executable
  std::string license_entry;  // tar.gz, optional: the member that is the licence
  std::string license_id;     // "" or "GPL-2.0-or-later" (the embedded text)
};

struct Catalog {
  std::int64_t schema = 0;
  std::vector<Artifact> artifacts;
};

// The hosts archives and licences may come from; a host may carry a port,
// which then takes the place of 443.
struct DownloadHosts {
  std::string binary_host = "cdn.npmmirror.com";
  std::string registry_host = "registry.npmmirror.com";
};

// The platforms, and the host's own.
bool KnownPlatform(std::string_view platform);
std::string HostPlatform();
bool WindowsPlatform(std::string_view platform);

bool ValidVersion(std::string_view version);
bool ValidDigest(std::string_view text);

// 64 zeros: what the embedded catalog writes for the bytes of a build whose
// digests it does not know. It matches no file.
inline constexpr std::string_view kUnknownDigest = "0000000000000000000000000000000000000000000000000000000000000000";
// Whether computed bytes have the digest a catalog names.
bool DigestMatches(std::string_view computed, std::string_view expected);
// Whether the artifact names the unknown digest for any bytes it installs.
bool HasUnknownDigest(const Artifact& artifact);
bool SafeTarPath(std::string_view path);
// Nothing, or ErrInvalidCatalog itself.
base::Error ValidateDownloadURL(std::string_view url, const DownloadHosts& hosts);
base::Error ValidateArtifact(const Artifact& artifact, const DownloadHosts& hosts);
// The bytes themselves when exactly `length` long, else their Base64 text.
base::Result<std::string> DecodeKey(std::string_view bytes, std::size_t length);
base::Result<Catalog> DecodeSignedCatalog(std::string_view catalog, std::string_view signature,
                                          std::string_view public_key, const DownloadHosts& hosts);

struct Receipt {
  std::string catalog;
  std::string signature;
};
std::string EncodeReceipt(const Receipt& receipt);
// `strict`: unknown members refused (the cache); else ignored (installed receipts).
base::Result<Receipt> DecodeReceipt(std::string_view text, bool strict);

// A regular file (not followed through a link) of at most `limit` bytes.
// A missing file keeps base::ErrNotExist; anything else wrong is ErrIntegrity.
base::Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t limit);

// The application's own release data.
std::string_view EmbeddedCatalog();
std::string_view EmbeddedSignature();
std::string_view EmbeddedPublicKey();
std::string_view EmbeddedLicense();

}  // namespace wrenmoor::ffmpegruntime
