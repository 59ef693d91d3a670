// The proxy engine's log file for a relay run: node secrets and other
// secret-looking values redacted, lines capped, rotated by size into three
// older copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "proxy/engine/log.h"
#include "proxy/node.h"

namespace re2 {
class RE2;
}

namespace wrenmoor::proxy {

inline constexpr std::int64_t kKernelLogRotateBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kKernelLogLineCap = 16384;

// The secret values of a node's engine options: every non-empty text of a
// secret member (password, user key, private key and its passphrase, client
// key, UUID) at any depth, a list of texts included; none for options that
// do not parse.
std::vector<std::string> NodeOptionSecrets(std::string_view config_json);

class KernelLogWriter final : public engine::LogSink {
 public:
  // `path` absolute; `level` one of the engine's level names; the secrets
  // of `nodes` are hidden from every line.
  static base::Result<std::unique_ptr<KernelLogWriter>> New(const std::filesystem::path& path, std::string_view level,
                                                            std::span<const Node> nodes);
  ~KernelLogWriter() override;

  void WriteMessage(engine::LogLevel level, std::string_view message) override;
  bool DisableColors() override { return true; }
  // Closes the file; later messages are dropped.
  base::Error Close();

  // The line as it would be written, without the newline and the lock.
  std::string Redact(std::string_view message) const;

 private:
  KernelLogWriter() = default;
  base::Error Open();
  base::Error Rotate();

  std::mutex mutex_;
  base::UniqueFd file_;
  std::filesystem::path path_;
  std::int64_t size_ = 0;
  engine::LogLevel level_ = engine::LogLevel::kWarn;
  std::vector<std::string> literals_;  // longest first
  std::vector<std::unique_ptr<re2::RE2>> short_patterns_;
};

}  // namespace wrenmoor::proxy
