// Fetches a URL into a file and continues a partial copy left by an earlier
// attempt. A note beside the partial file ("<file>.resume", mode 0600) keeps
// the URL, the answer's strong validator and the full size; the rest is
// asked for only for that same URL, with If-Range, and a 206 answer is kept
// only when its Content-Range starts at the present size and keeps the
// full size. Anything else starts over from an empty file. The content is
// not checked here: callers that need integrity check it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::browser {

// (bytes received, total bytes or 0 / -1 when undeclared, bytes per second of this request)
using ProgressFunc = std::function<void(std::int64_t received, std::int64_t total, double speed)>;

struct DownloadOptions {
  std::string ca_file;                         // trusted CAs; empty: the system's
  std::chrono::milliseconds timeout{3600000};  // the whole request, redirects included
  // The clock progress reports are throttled by (tests pass their own).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The note that lets a later call continue `destination`.
std::filesystem::path ResumeNotePath(const std::filesystem::path& destination);

base::Error DownloadFileResumable(std::string_view url, const std::filesystem::path& destination,
                                  const ProgressFunc& progress, const DownloadOptions& options = {});

}  // namespace wrenmoor::browser
