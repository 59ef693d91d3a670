/*
 * Verifies and decodes a signed catalog of downloadable FFmpeg builds, and packs a catalog with
 * its signature into a receipt that can be stored as JSON. DecodeSignedCatalog is the main path:
 * it checks the size, decodes key and signature, verifies the Ed25519 signature over the raw
 * bytes, and only then parses the JSON and applies the rules for each artifact. DecodeReceipt
 * gives back those raw bytes unverified, so they have to go through DecodeSignedCatalog again
 * before use. The URL, path, version and digest checks are small predicates which ValidateArtifact
 * combines.
 */
#include "ffmpegruntime/catalog.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/base64.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "jsonutil/record.h"

namespace wrenmoor::ffmpegruntime {

const base::Error ErrNotInstalled = base::Error::New("FFmpeg runtime is not installed");
const base::Error ErrUnsupportedPlatform = base::Error::New("FFmpeg runtime platform is not supported");
const base::Error ErrInvalidCatalog = base::Error::New("FFmpeg runtime catalog is invalid");
const base::Error ErrIntegrity = base::Error::New("FFmpeg runtime integrity verification failed");
const base::Error ErrUsedByCustomPath = base::Error::New("FFmpeg runtime is used by a custom path");
const base::Error ErrTrashUnavailable = base::Error::New("FFmpeg runtime system trash is unavailable");

// DecodeSignedCatalog decodes with unknown keys disallowed, so a catalog carrying a key that is
// missing from this table fails as a whole. A new member needs its entry here before any catalog
// uses it.
constexpr auto JsonFields(jsonutil::Tag<Artifact>) {
  using A = Artifact;
  return std::tuple{jsonutil::Field("platform", &A::platform),
                    jsonutil::Field("version", &A::version),
                    jsonutil::Field("url", &A::url),
                    jsonutil::Field("sha256", &A::sha256),
                    jsonutil::Field("size", &A::size),
                    jsonutil::Field("binary_sha256", &A::binary_sha256),
                    jsonutil::Field("binary_size", &A::binary_size),
                    jsonutil::Field("license_url", &A::license_url),
                    jsonutil::Field("license_sha256", &A::license_sha256),
                    jsonutil::Field("readme_url", &A::readme_url),
                    jsonutil::Field("source_url", &A::source_url),
                    jsonutil::Field("archive", &A::archive, jsonutil::kOmitEmpty),
                    jsonutil::Field("binary_entry", &A::binary_entry, jsonutil::kOmitEmpty),
                    jsonutil::Field("license_entry", &A::license_entry, jsonutil::kOmitEmpty),
                    jsonutil::Field("license_id", &A::license_id, jsonutil::kOmitEmpty)};
}
constexpr auto JsonFields(jsonutil::Tag<Catalog>) {
  return std::tuple{jsonutil::Field("schema", &Catalog::schema), jsonutil::Field("artifacts", &Catalog::artifacts)};
}
// The JSON form of a Receipt: both members hold base64 text, not the raw bytes.
struct ReceiptText {
  std::string catalog;
  std::string signature;
};
constexpr auto JsonFields(jsonutil::Tag<ReceiptText>) {
  return std::tuple{jsonutil::Field("catalog", &ReceiptText::catalog),
                    jsonutil::Field("signature", &ReceiptText::signature)};
}

namespace {

// ValidateArtifact accepts only these names and DecodeSignedCatalog refuses repeats, so a valid
// catalog holds at most six artifacts.
constexpr std::array<std::string_view, 6> kPlatforms = {"darwin-amd64", "darwin-arm64", "windows-amd64",
                                                        "windows-386",  "linux-amd64",  "linux-arm64"};

// True for empty text as well. The four characters are the whitespace JSON allows, so this tells
// whether anything but padding follows a parsed value.
bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Parts absent from the URL stay empty. The path is kept both as written and percent-decoded,
// because an escape can hide characters that the path checks look for.
struct UrlParts {
  std::string scheme, user, password, host, port, path, decoded_path, query, fragment;
};

// Splits a URL with curl and returns nullopt if it doesn't parse. It takes any scheme; the callers
// insist on https.
std::optional<UrlParts> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string url(text);
  if (url.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  // CURLU_PATH_AS_IS keeps curl from removing dot segments. Without it, ValidateDownloadURL would
  // see a path already tidied up and could not refuse the original.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  // A part that is missing or can't be returned leaves `out` as it was, here empty. curl_free
  // accepts null, so it runs in either case.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_USER, parts.user);
  get(CURLUPART_PASSWORD, parts.password);
  get(CURLUPART_HOST, parts.host);
  get(CURLUPART_PORT, parts.port);
  get(CURLUPART_PATH, parts.path);
  get(CURLUPART_PATH, parts.decoded_path, CURLU_URLDECODE);
  get(CURLUPART_QUERY, parts.query);
  get(CURLUPART_FRAGMENT, parts.fragment);
  // An empty query or fragment ("?" or "#" alone) still counts.
  if (parts.query.empty() && url.find('?') != std::string::npos) parts.query = "?";
  if (parts.fragment.empty() && url.find('#') != std::string::npos) parts.fragment = "#";
  if (parts.user.empty() && parts.password.empty()) {
    const auto scheme_end = url.find("://");
    const auto authority_end = url.find_first_of("/?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (scheme_end != std::string::npos &&
        url.substr(scheme_end + 3, authority_end - scheme_end - 3).find('@') != std::string::npos) {
      parts.user = "@";
    }
  }
  return parts;
}

// Whether `host` (with its port, or none) names the allowed `allowed`
// ("name" or "name:port").
bool HostAllowed(const UrlParts& u, std::string_view allowed) {
  const auto colon = allowed.rfind(':');
  if (colon != std::string_view::npos) {
    return u.host == allowed.substr(0, colon) && u.port == allowed.substr(colon + 1);
  }
  return u.host == allowed && (u.port.empty() || u.port == "443");
}

// For links that may point to any host: unlike ValidateDownloadURL, it permits a query and a
// fragment and consults no host list.
base::Error ValidateMetadataURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->scheme != "https" || u->host.empty() || !u->user.empty() || !u->password.empty()) {
    return Detail(ErrInvalidCatalog, "source metadata URL");
  }
  return {};
}

// Checks an Ed25519 signature over the whole message. A key of the wrong length yields no EVP_PKEY
// and so returns false.
bool Verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL requires that,
  // together with the one-shot EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. A mismatch gives 0 and other failures may give a negative value, which
  // would count as true if used as a bool.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// Wraps the sentinel and puts the detail after its message, for example "FFmpeg runtime catalog is
// invalid: public key".
base::Error Detail(const base::Error& sentinel, std::string_view detail) {
  return base::Error::Wrapping(sentinel.message() + ": " + std::string(detail), {sentinel});
}

bool KnownPlatform(std::string_view platform) {
  for (auto p : kPlatforms) {
    if (p == platform) return true;
  }
  return false;
}

// Reports a Linux platform in all cases; a machine name other than the two ARM spellings counts as
// amd64.
std::string HostPlatform() {
  struct utsname u {};
  ::uname(&u);
  const std::string machine = u.machine;
  return machine == "aarch64" || machine == "arm64" ? "linux-arm64" : "linux-amd64";
}

bool WindowsPlatform(std::string_view platform) { return platform.starts_with("windows-"); }

// Accepts 1 to 80 characters starting with a letter or digit. No slash or backslash can pass, and
// neither can "..": "7.1-2" is valid, "7..1" and ".7" are not.
bool ValidVersion(std::string_view v) {
  auto ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (v.empty() || v.size() > 80 || !ok(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!ok(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  }
  return v.find("..") == std::string_view::npos;
}

// Upper-case hex is refused because digests are compared as text, where "AB" and "ab" would
// differ.
bool ValidDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The unknown mark never matches, not even a computed digest with the same text.
bool DigestMatches(std::string_view computed, std::string_view expected) {
  return expected != kUnknownDigest && computed == expected;
}

// ValidateArtifact checks only the form of the digests, so whether one of them is the unknown mark
// has to be asked separately.
bool HasUnknownDigest(const Artifact& a) {
  return a.sha256 == kUnknownDigest || a.binary_sha256 == kUnknownDigest || a.license_sha256 == kUnknownDigest;
}

bool SafeTarPath(std::string_view path) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and look only for the backslash and the colon.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  if (base::CleanSlashPath(path) != path) return false;
  // These forms are relative paths that cleaning can leave unchanged, yet they name the directory
  // itself or something above it.
  return path != "." && path != ".." && !path.starts_with("../");
}

// Returns the bare sentinel; ValidateArtifact replaces it with an error naming the field at fault.
base::Error ValidateDownloadURL(std::string_view text, const DownloadHosts& hosts) {
  auto u = ParseURL(text);
  if (!u || u->scheme != "https" || !u->user.empty() || !u->password.empty() || !u->query.empty() ||
      !u->fragment.empty()) {
    return ErrInvalidCatalog;
  }
  // Both forms must pass: "/a%5Cb" holds no backslash as written but decodes to one. The test for
  // empty also catches a path curl failed to decode, since ParseURL then leaves it empty.
  for (const std::string* path : {&u->path, &u->decoded_path}) {
    if (path->empty() || path->find('\\') != std::string::npos || base::CleanSlashPath(*path) != *path) {
      return ErrInvalidCatalog;
    }
  }
  if (!HostAllowed(*u, hosts.binary_host) && !HostAllowed(*u, hosts.registry_host)) return ErrInvalidCatalog;
  return {};
}

// Returns the first rule broken. Sizes must lie between 1 and their maximum, both included.
base::Error ValidateArtifact(const Artifact& a, const DownloadHosts& hosts) {
  if (!KnownPlatform(a.platform) || !ValidVersion(a.version) || a.size < 1 || a.size > kMaxArchiveSize ||
      a.binary_size < 1 || a.binary_size > kMaxBinarySize || !ValidDigest(a.sha256) || !ValidDigest(a.binary_sha256) ||
      !ValidDigest(a.license_sha256)) {
    return Detail(ErrInvalidCatalog, "artifact bounds");
  }
  // A query or fragment has already been refused, so the suffix tested is really the end of the
  // path.
  if (ValidateDownloadURL(a.url, hosts) || !(a.url.ends_with(".gz") || a.url.ends_with(".tgz"))) {
    return Detail(ErrInvalidCatalog, "artifact URL");
  }
  if (a.archive == "tar.gz") {
    // The license entry is optional, but it must not name the same member as the executable.
    if (!SafeTarPath(a.binary_entry) ||
        (!a.license_entry.empty() && (!SafeTarPath(a.license_entry) || a.license_entry == a.binary_entry))) {
      return Detail(ErrInvalidCatalog, "tar entry metadata");
    }
  } else if (a.archive.empty() || a.archive == "gzip") {
    // A plain gzip file has no member paths to choose from, so entry names are refused. An empty
    // format means gzip.
    if (!a.binary_entry.empty() || !a.license_entry.empty()) return Detail(ErrInvalidCatalog, "gzip entry metadata");
  } else {
    return Detail(ErrInvalidCatalog, "archive format");
  }
  // With a license identifier the text is the embedded one: its digest must equal the catalog's,
  // no archive member may be named, and license_url is only a link. Without one, license_url must
  // satisfy the download rules.
  if (!a.license_id.empty()) {
    if (a.license_id != kLicenseID) return Detail(ErrInvalidCatalog, "license identifier");
    if (!a.license_entry.empty() || a.license_sha256 != base::Sha256Hex(EmbeddedLicense())) {
      return Detail(ErrInvalidCatalog, "embedded license digest");
    }
  } else if (ValidateDownloadURL(a.license_url, hosts)) {
    return Detail(ErrInvalidCatalog, "license URL");
  }
  for (const std::string* url : {&a.readme_url, &a.source_url, &a.license_url}) {
    WRENMOOR_RETURN_IF_ERROR(ValidateMetadataURL(*url));
  }
  return {};
}

// Takes a key or signature either raw or as base64 text. The forms can't be confused by length: 32
// bytes make 44 base64 characters, and 64 make 88. The raw test comes first because trimming could
// strip raw bytes that happen to look like spaces.
base::Result<std::string> DecodeKey(std::string_view bytes, std::size_t length) {
  if (bytes.size() == length) return std::string(bytes);
  std::string_view text = base::TrimSpace(bytes);
  auto decoded = base::DecodeBase64(text, base::Base64Alphabet::kStandard, true);
  if (!decoded || decoded->size() != length) return base::Fail(ErrInvalidCatalog);
  return std::move(*decoded);
}

base::Result<Catalog> DecodeSignedCatalog(std::string_view catalog, std::string_view signature,
                                          std::string_view public_key, const DownloadHosts& hosts) {
  if (catalog.empty() || catalog.size() > kMaxCatalogSize) return base::Fail(Detail(ErrInvalidCatalog, "catalog size"));
  auto key = DecodeKey(public_key, 32);
  if (!key) return base::Fail(Detail(ErrInvalidCatalog, "public key"));
  auto sig = DecodeKey(signature, 64);
  // The signature covers the exact bytes received, so it is checked before any parsing; even a
  // change of whitespace in the catalog makes it fail.
  if (!sig || !Verify(*key, *sig, catalog)) return base::Fail(Detail(ErrInvalidCatalog, "signature"));

  auto leading = jsonutil::ParseLeading(catalog, {kMaxCatalogSize, 64});
  if (!leading || !leading->value.is_object()) return base::Fail(Detail(ErrInvalidCatalog, "JSON"));
  Catalog out;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  options.disallow_unknown = true;
  if (jsonutil::DecodeFrom(leading->value, out, options)) return base::Fail(Detail(ErrInvalidCatalog, "JSON"));
  // Only whitespace may follow the object, so a second JSON value after it is refused. The count
  // is bounded before the loop below.
  if (!OnlySpace(leading->rest) || out.schema != 1 || out.artifacts.empty() || out.artifacts.size() > 64) {
    return base::Fail(Detail(ErrInvalidCatalog, "schema"));
  }
  std::vector<std::string> seen;
  for (const auto& a : out.artifacts) {
    WRENMOOR_RETURN_IF_ERROR(ValidateArtifact(a, hosts));
    if (std::find(seen.begin(), seen.end(), a.platform) != seen.end()) {
      return base::Fail(Detail(ErrInvalidCatalog, "duplicate platform"));
    }
    seen.push_back(a.platform);
  }
  return out;
}

// Base64 keeps both parts byte for byte inside JSON strings, which the raw signature could not be,
// and which the catalog needs for its signature to verify again.
std::string EncodeReceipt(const Receipt& receipt) {
  ReceiptText text{base::EncodeBase64(receipt.catalog, base::Base64Alphabet::kStandard, true),
                   base::EncodeBase64(receipt.signature, base::Base64Alphabet::kStandard, true)};
  return jsonutil::Encode(text);
}

// `strict` decides only whether unknown keys are refused; trailing data is refused either way.
// Failures are plain errors that don't wrap the catalog sentinel.
base::Result<Receipt> DecodeReceipt(std::string_view text, bool strict) {
  auto leading = jsonutil::ParseLeading(text, {kMaxReceiptSize + 1, 16});
  if (!leading || !leading->value.is_object()) return base::Fail(base::Error::New("receipt JSON"));
  ReceiptText raw;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  options.disallow_unknown = strict;
  if (jsonutil::DecodeFrom(leading->value, raw, options)) return base::Fail(base::Error::New("receipt JSON"));
  if (!OnlySpace(leading->rest)) return base::Fail(base::Error::New("receipt trailing JSON"));
  auto catalog = base::DecodeBase64(raw.catalog, base::Base64Alphabet::kStandard, true);
  auto signature = base::DecodeBase64(raw.signature, base::Base64Alphabet::kStandard, true);
  if (!catalog || !signature) return base::Fail(base::Error::New("receipt JSON"));
  return Receipt{std::move(*catalog), std::move(*signature)};
}

// A file of exactly `limit` bytes is accepted. Failing to stat or open gives a path error; a wrong
// type, excess size or failed read gives ErrIntegrity.
base::Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t limit) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return base::Fail(ErrIntegrity);
  // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link since the
  // lstat.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrIntegrity);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the lstat, so the limit is applied again to what was read. The
    // buffer passes it by at most one 16384-byte chunk.
    if (out.size() > limit) return base::Fail(ErrIntegrity);
  }
  return out;
}

}  // namespace wrenmoor::ffmpegruntime
