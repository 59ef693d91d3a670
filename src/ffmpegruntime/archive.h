// Turning a catalog artifact into files of a staging directory: the
// archive's download, checked against the catalog's size and SHA-256 while
// it streams; the expansion of a single gzip member or of a tar archive
// inside one, taking only the named members, each checked against its own
// size and SHA-256; and the check that the executable is built for the
// platform's processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "browser/http_client.h"
#include "ffmpegruntime/catalog.h"

namespace wrenmoor::ffmpegruntime {

// "context deadline exceeded"
extern const base::Error ErrDeadlineExceeded;

// A cancellation token with a deadline.
struct Context {
  const base::CancelToken* token = &base::CancelToken::Never();
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  base::Error Err() const;
  // What is left before the deadline, at most `cap`.
  std::chrono::milliseconds Left(std::chrono::milliseconds cap) const;
  Context WithTimeout(std::chrono::milliseconds timeout) const;
};

struct Progress {
  std::string stage;  // "verifying", "downloading" or "installing"
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
};
using ProgressFunc = std::function<void(const Progress&)>;

inline constexpr std::uint64_t kMaxTarStream = 545259520;  // 520 MiB
inline constexpr int kMaxTarMembers = 1024;

// The executable's path inside a staging or version directory.
std::filesystem::path BinaryPath(const std::filesystem::path& dir, std::string_view platform);

// Downloads `url` to the new file `destination`: a positive `demand` asks
// for exactly that many bytes, a negative one allows at most its absolute value.
base::Error Download(const Context& ctx, const browser::HttpClientOptions& client, const std::string& url,
                     const std::filesystem::path& destination, const std::string& sha256, std::int64_t demand,
                     const ProgressFunc& progress);

base::Error ExpandArchive(const Context& ctx, const std::filesystem::path& archive,
                          const std::filesystem::path& staging, const Artifact& artifact);
base::Error ExpandGzip(const Context& ctx, const std::filesystem::path& archive,
                       const std::filesystem::path& executable, const Artifact& artifact);
base::Error ExpandTarGzip(const Context& ctx, const std::filesystem::path& archive,
                          const std::filesystem::path& staging, const Artifact& artifact);

// ELF for the linux- platforms, Mach-O for darwin-, PE for windows-.
base::Error CheckArchitecture(const std::filesystem::path& executable, std::string_view platform);

}  // namespace wrenmoor::ffmpegruntime
