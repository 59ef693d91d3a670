// What the engine keeps across its runs (`experimental.cache_file`): the
// answers of its DNS cache, each with the time it expires, in a file of
// its own that is written while the engine runs and read at its next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace wrenmoor::proxy::engine {

struct CachedDnsAnswer {
  std::string key;  // the name and the server's tag
  std::uint16_t type = 0;
  std::chrono::system_clock::time_point expires;
  std::string message;  // the answer as it came
};

struct CacheContents {
  std::vector<CachedDnsAnswer> dns;
};

// The contents as the file holds them, and back. A file that does not
// parse reads as empty contents: the cache only spares work.
std::string EncodeCache(const CacheContents& contents);
CacheContents DecodeCache(std::string_view text);

// Writes the file on a thread of its own, so that the engine's thread never
// waits for the disk; only the newest contents are written.
class CacheFileWriter {
 public:
  explicit CacheFileWriter(std::filesystem::path path);
  ~CacheFileWriter();
  CacheFileWriter(const CacheFileWriter&) = delete;
  CacheFileWriter& operator=(const CacheFileWriter&) = delete;

  // The contents the file held at start (empty when there was none).
  CacheContents Load() const;
  // Queues the contents for writing.
  void Store(std::string encoded);
  // Writes what is queued and ends the thread.
  void Close();

 private:
  void Run();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace wrenmoor::proxy::engine
