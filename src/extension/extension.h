// Unpacks a browser extension package, a CRX file or a plain ZIP archive,
// into its own directory under the extensions directory and reads from its
// manifest what the extension list shows. A CRX package is installed only
// when its signature verifies as its format version defines. Packages are
// untrusted: the archive's entry count and sizes are bounded, only the rwx
// permission bits are kept, entries that would land outside are skipped, and
// the directory appears only complete, by one exclusive rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::extension {

// What a package may unpack to, counted on the archive's declared sizes
// before anything is written: at most kMaxUnpackedExtension in all (as
// much as one entry of a kernel archive), and
// beyond the first kUnpackAllowance at most kMaxUnpackRatio times the
// archive's own size (deflate gives a real package a few times its size;
// a bomb gives a thousand).
inline constexpr std::uint64_t kMaxUnpackedExtension = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kUnpackAllowance = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxUnpackRatio = 100;

// The members of "manifest.json" that are read.
struct Manifest {
  std::string name;
  std::string version;
  std::string description;
  jsonutil::Json author;  // a text, or an object with a "name" member
  std::string homepage_url;
  std::int64_t manifest_version = 0;
  std::string default_locale;
  std::map<std::string, std::string> icons;  // size (decimal text) to a path in the package

  // The author as text: itself when a JSON string, else a non-empty "name" member, else empty.
  std::string AuthorString() const;
};

struct InstalledExtension {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string homepage_url;
  std::string path;       // the directory made for it
  std::string icon_path;  // relative to path, as the manifest writes it; empty when none
  std::string browser_type;
  std::int64_t manifest_version = 0;
};

// Installs the package at `package` (".crx" or ".zip", any letter case)
// under `extensions_dir`.
base::Result<InstalledExtension> Install(const std::filesystem::path& package,
                                         const std::filesystem::path& extensions_dir);

// The directory name part made of an extension's name.
std::string SanitizeName(std::string_view name);

}  // namespace wrenmoor::extension
