#include "proxy/kernel_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/sprintf.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {
namespace {

constexpr std::string_view kRedacted = "[REDACTED_SECRET]";
constexpr std::string_view kSecretKeys[] = {"password",   "userkey", "private_key", "private_key_passphrase",
                                            "client_key", "uuid"};

// A secret-looking key (also as a quoted member name of an options
// document) and its value; a scheme's credentials count as one value.
const re2::RE2& KeyValuePattern() {
  static const re2::RE2 pattern(
      R"re((?i)((?:password|passwd|username|uuid|userkey|private_key(?:_passphrase)?|client_key|pre_shared_key|psk|auth_str|token|secret|authorization)["']?)\s*[:=]\s*("[^"]*"|'[^']*'|(?:bearer|basic)\s+[^,\s;]+|[^,\s;]+))re");
  return pattern;
}

// Credentials after an authentication scheme anywhere in a line; a word that
// could not be such a token ("basic auth") stays.
const re2::RE2& SchemeCredentialsPattern() {
  static const re2::RE2 pattern(R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/-]*[0-9+/=][A-Za-z0-9._~+/=-]*)re");
  return pattern;
}

const re2::RE2& UUIDPattern() {
  static const re2::RE2 pattern(
      R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re");
  return pattern;
}

// Secret-looking parameters of a URL's query.
const re2::RE2& URLKeyPattern() {
  static const re2::RE2 pattern(R"re((?i)([?&](?:key|api_?key|access_key|auth|sig|signature|pass|pwd)=)[^&#\s]+)re");
  return pattern;
}

const re2::RE2& UserInfoPattern() {
  static const re2::RE2 pattern(R"re(([a-zA-Z][a-zA-Z0-9+.-]*://)[^\s/]*@)re");
  return pattern;
}

bool IsSecretKey(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

// Secret members at any depth of nested objects. A secret member holding a
// list (a private key given line by line) contributes its texts.
void CollectSecrets(const Json& object, std::vector<std::string>& out) {
  for (const auto& [key, value] : object.items()) {
    if (IsSecretKey(key)) {
      if (value.is_string() && !value.get<std::string>().empty()) out.push_back(value.get<std::string>());
      if (value.is_array()) {
        for (const auto& item : value) {
          if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
        }
      }
    }
    if (value.is_object()) CollectSecrets(value, out);
  }
}

}  // namespace

std::vector<std::string> NodeOptionSecrets(std::string_view config_json) {
  std::vector<std::string> secrets;
  if (config_json.empty()) return secrets;
  auto options = ParseOptionDocument(config_json);
  if (options && options->is_object()) CollectSecrets(*options, secrets);
  return secrets;
}

base::Result<std::unique_ptr<KernelLogWriter>> KernelLogWriter::New(const std::filesystem::path& path,
                                                                    std::string_view level,
                                                                    std::span<const Node> nodes) {
  if (path.empty() || !path.is_absolute()) return base::Fail(base::Error::New("内核日志保存路径无效"));
  auto parsed_level = engine::ParseLogLevel(level);
  if (!parsed_level) return base::Fail(base::Error::New("内核日志级别无效"));
  auto dir = path.parent_path();
  if (auto err = base::MakeDirs(dir, 0700)) return base::Fail(base::Errorf("创建内核日志目录: %w", err));
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));

  std::unique_ptr<KernelLogWriter> writer(new KernelLogWriter());
  writer->path_ = path;
  writer->level_ = *parsed_level;
  WRENMOOR_RETURN_IF_ERROR(writer->Open());

  std::vector<std::string> secrets;
  for (const auto& node : nodes) {
    if (!node.Username.empty()) secrets.push_back(node.Username);
    if (!node.Password.empty()) secrets.push_back(node.Password);
    for (auto& secret : NodeOptionSecrets(node.ConfigJSON)) secrets.push_back(std::move(secret));
  }
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (auto& secret : secrets) {
    if (secret.size() >= 3) {
      writer->literals_.push_back(std::move(secret));
    } else {
      writer->short_patterns_.push_back(
          std::make_unique<re2::RE2>("(^|[^a-zA-Z0-9])" + re2::RE2::QuoteMeta(secret) + "([^a-zA-Z0-9]|$)"));
    }
  }
  return writer;
}

KernelLogWriter::~KernelLogWriter() { (void)Close(); }

base::Error KernelLogWriter::Open() {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return base::PathError("lstat", path_, errno);
  } else if (!S_ISREG(info.st_mode)) {
    return base::Error::New("内核日志路径不是普通文件");
  }
  // A link or special file put at the path after the look above is refused
  // too: the open does not follow links, and does not wait on a FIFO.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return base::Error::New("内核日志路径不是普通文件");
    return base::Errorf("打开内核日志: %w", base::PathError("open", path_, errno));
  }
  base::UniqueFd file(fd);
  if (::fstat(fd, &info) != 0) return base::PathError("stat", path_, errno);
  if (!S_ISREG(info.st_mode)) return base::Error::New("内核日志路径不是普通文件");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::fchmod(fd, 0600) != 0) return base::PathError("chmod", path_, errno);
  file_ = std::move(file);
  size_ = info.st_size;
  return base::kOk;
}

base::Error KernelLogWriter::Rotate() {
  int fd = file_.release();
  if (fd >= 0 && ::close(fd) != 0) return base::PathError("close", path_, errno);
  auto copy = [&](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
  if (::unlink(copy(3).c_str()) != 0 && errno != ENOENT) return base::PathError("remove", copy(3), errno);
  for (auto [from, to] : {std::pair{copy(2), copy(3)}, std::pair{copy(1), copy(2)}, std::pair{path_, copy(1)}}) {
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return base::PathError("rename", from, errno);
  }
  return Open();
}

std::string KernelLogWriter::Redact(std::string_view message) const {
  std::string text;
  if (literals_.empty()) {
    text = std::string(message);
  } else {
    text.reserve(message.size());
    std::size_t at = 0;
    while (at < message.size()) {
      const std::string* found = nullptr;
      for (const auto& secret : literals_) {  // longest first
        if (message.compare(at, secret.size(), secret) == 0) {
          found = &secret;
          break;
        }
      }
      if (found) {
        text += kRedacted;
        at += found->size();
      } else {
        text.push_back(message[at++]);
      }
    }
  }
  for (const auto& pattern : short_patterns_) re2::RE2::GlobalReplace(&text, *pattern, "\\1[REDACTED_SECRET]\\2");
  re2::RE2::GlobalReplace(&text, KeyValuePattern(), "\\1=[REDACTED_SECRET]");
  re2::RE2::GlobalReplace(&text, SchemeCredentialsPattern(), "\\1 [REDACTED_SECRET]");
  re2::RE2::GlobalReplace(&text, UUIDPattern(), "[REDACTED_SECRET]");
  re2::RE2::GlobalReplace(&text, URLKeyPattern(), "\\1[REDACTED_SECRET]");
  re2::RE2::GlobalReplace(&text, UserInfoPattern(), "\\1[REDACTED_SECRET]@");
  if (text.size() > kKernelLogLineCap) {
    text.resize(kKernelLogLineCap);
    text += " [truncated]";
  }
  return text;
}

void KernelLogWriter::WriteMessage(engine::LogLevel level, std::string_view message) {
  if (level > level_) return;
  std::string line = Redact(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (!file_.valid()) return;
  if (size_ + static_cast<std::int64_t>(line.size()) > kKernelLogRotateBytes) {
    if (Rotate()) return;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(file_.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
}

base::Error KernelLogWriter::Close() {
  std::lock_guard lock(mutex_);
  int fd = file_.release();
  if (fd < 0) return base::kOk;
  if (::close(fd) != 0) return base::PathError("close", path_, errno);
  return base::kOk;
}

}  // namespace wrenmoor::proxy
