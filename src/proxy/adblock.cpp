#include "proxy/adblock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "jsonutil/record.h"
#include "proxy/engine/route/adguard.h"
#include "proxy/network.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {

namespace route = engine::route;

namespace detail {
std::function<base::Error()> before_manifest_write;
}

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kRuleSetSuffix = ".srs";

struct Manifest {
  bool Ready = false;
  std::int64_t RuleCount = 0;
  base::Time UpdatedAt;
  std::string File;
};

constexpr auto JsonFields(jsonutil::Tag<Manifest>) {
  return std::tuple{jsonutil::Field("ready", &Manifest::Ready), jsonutil::Field("rule_count", &Manifest::RuleCount),
                    jsonutil::Field("updated_at", &Manifest::UpdatedAt), jsonutil::Field("file", &Manifest::File)};
}

bool IsRuleSetName(std::string_view name) {
  if (name.size() != 64 + kRuleSetSuffix.size() || !name.ends_with(kRuleSetSuffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The manifest's text; ENOENT as ErrNotExist. Links are not followed.
base::Result<std::string> ReadManifest(const std::filesystem::path& dir) {
  auto path = dir / kManifestName;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathError("read", path, EINVAL));
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > (1 << 20)) return base::Fail(base::PathError("read", path, EFBIG));
  }
  return text;
}

// The rule-set file the manifest in `dir` names, when it names a valid one.
std::string ManifestFile(const std::filesystem::path& dir) {
  auto text = ReadManifest(dir);
  if (!text) return {};
  auto manifest = jsonutil::Decode<Manifest>(*text);
  if (!manifest || !IsRuleSetName(manifest->File)) return {};
  return manifest->File;
}

// Removes the rule sets no manifest names any more.
void RemoveStaleRuleSets(const std::filesystem::path& dir, const std::string& current, const std::string& previous) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  int dir_fd = ::dirfd(listing.get());
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (!IsRuleSetName(name) || name == current || name == previous) continue;
    stale.push_back(std::move(name));
  }
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

namespace detail {

base::Error WriteFilterFile(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return base::Errorf("写入广告规则缓存: %w", base::PathError("open", dir, errno));
  std::string temp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temp = ".filter-" + base::RandomHex(8);
    fd.reset(::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) {
      return base::Errorf("写入广告规则缓存: %w", base::PathError("create", dir / temp, errno));
    }
  }
  if (!fd.valid()) return base::Errorf("写入广告规则缓存: %w", base::PathError("create", dir / temp, EEXIST));
  bool renamed = false;
  struct Cleanup {
    int dir;
    const std::string& name;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir_fd.get(), temp, renamed};

  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("写入广告规则缓存: %w", base::PathError("write", dir / temp, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the rename, so that after a power loss the final name
  // holds either the old file or the whole new one.
  if (::fsync(fd.get()) != 0) return base::Errorf("写入广告规则缓存: %w", base::PathError("sync", dir / temp, errno));
  if (::close(fd.release()) != 0) {
    return base::Errorf("关闭广告规则缓存: %w", base::PathError("close", dir / temp, errno));
  }
  std::string final_name(name);
  if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), final_name.c_str()) != 0) {
    return base::PathError("rename", dir / temp, errno);
  }
  renamed = true;
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return base::PathError("sync", dir, errno);
  return base::kOk;
}

}  // namespace detail

std::filesystem::path AdBlockDir(const std::filesystem::path& data_dir, std::string_view filter_url) {
  return data_dir / "proxy-filters" / base::Sha256Hex(filter_url);
}

std::int64_t CountFilterRules(const route::RuleSet& set) {
  std::int64_t count = 0;
  auto count_rules = [&count](const std::vector<route::Rule>& rules, auto& self) -> void {
    for (const auto& rule : rules) {
      if (rule.kind == route::Rule::Kind::kLogical) {
        self(rule.rules, self);
        continue;
      }
      count += static_cast<std::int64_t>(rule.domain.domain.size() + rule.domain.domain_suffix.size() +
                                         rule.domain.domain_regex.size() + rule.domain.adguard_domain.size());
    }
  };
  count_rules(set.rules, count_rules);
  return count;
}

base::Result<CachedFilter> CachedAdBlockFilter(const std::filesystem::path& data_dir, std::string_view filter_url) {
  WRENMOOR_RETURN_IF_ERROR(ValidateFilterURL(filter_url));
  auto dir = AdBlockDir(data_dir, filter_url);
  auto text = ReadManifest(dir);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return CachedFilter{};
    return base::Fail(base::Errorf("读取广告规则缓存: %w", text.error()));
  }
  auto manifest = jsonutil::Decode<Manifest>(*text);
  if (!manifest) return base::Fail(base::Error::New("广告规则缓存已损坏，请重新更新规则"));
  if (!IsRuleSetName(manifest->File)) return base::Fail(base::Error::New("广告规则缓存文件名无效，请重新更新规则"));
  auto path = dir / manifest->File;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return CachedFilter{};
    return base::Fail(base::Errorf("读取广告规则文件: %w", base::PathError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::Fail(base::Error::New("广告规则缓存文件无效，请重新更新规则"));
  }
  CachedFilter cached;
  cached.status = {true, manifest->RuleCount, manifest->UpdatedAt};
  cached.rule_set_path = path;
  return cached;
}

base::Result<AdBlockStatus> UpdateAdBlockFilter(const base::Context::Ptr& parent, const std::filesystem::path& data_dir,
                                                std::string_view filter_url, HttpClient* client) {
  WRENMOOR_RETURN_IF_ERROR(ValidateFilterURL(filter_url));
  auto ctx = base::Context::WithTimeout(parent, std::chrono::seconds(30));
  std::unique_ptr<HttpClient> own_client;
  if (!client) {
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(30);
    own_client = std::make_unique<HttpClient>(std::move(options));
    client = own_client.get();
  }
  HttpRequest request;
  request.url = std::string(filter_url);
  request.headers = {{"User-Agent", std::string(kAdBlockUserAgent)}};
  if (!ParseURL(request.url)) return base::Fail(base::Error::New("无法创建广告规则下载请求"));
  auto sent = client->Do(ctx, std::move(request));
  if (!sent) return base::Fail(base::Error::New("广告规则下载失败，请检查网络或规则地址"));
  auto response = std::move(*sent);
  if (response->status() != 200) {
    return base::Fail(base::Errorf("广告规则下载失败：HTTP %d", response->status()));
  }
  std::string body;
  std::vector<char> chunk(64 * 1024);
  bool complete = false;
  while (body.size() <= kAdBlockMaxBytes) {
    auto want = std::min(chunk.size(), kAdBlockMaxBytes + 1 - body.size());
    auto got = response->Read(std::span(chunk.data(), want));
    if (!got) break;
    if (*got == 0) {
      complete = true;
      break;
    }
    body.append(chunk.data(), *got);
  }
  response->Close();
  if (!complete || body.size() > kAdBlockMaxBytes) {
    return base::Fail(base::Error::New("广告规则下载不完整或超过 16 MB"));
  }
  auto converted = route::ConvertAdGuardFilter(body);
  if (!converted) return base::Fail(base::Error::New("规则内容为空或不是受支持的 AdGuard DNS Filter"));
  auto encoded = route::WriteRuleSet(converted->rules, route::kRuleSetVersion);
  if (!encoded) return base::Fail(base::Errorf("编译广告过滤规则: %w", encoded.error()));
  std::string file = base::Sha256Hex(*encoded) + std::string(kRuleSetSuffix);
  Manifest manifest{true, CountFilterRules(converted->rules), base::Time::Now().UTC(), file};

  auto dir = AdBlockDir(data_dir, filter_url);
  if (auto err = base::MakeDirs(dir, 0700)) return base::Fail(base::Errorf("创建广告规则缓存: %w", err));
  std::string previous = ManifestFile(dir);
  WRENMOOR_RETURN_IF_ERROR(detail::WriteFilterFile(dir, file, *encoded));
  if (detail::before_manifest_write) WRENMOOR_RETURN_IF_ERROR(detail::before_manifest_write());
  WRENMOOR_RETURN_IF_ERROR(detail::WriteFilterFile(dir, kManifestName, jsonutil::Encode(manifest)));
  RemoveStaleRuleSets(dir, file, previous);
  return AdBlockStatus{true, manifest.RuleCount, manifest.UpdatedAt};
}

}  // namespace wrenmoor::proxy
