#include "services/config_write_guards.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "browser/cache.h"
#include "browser/process_records.h"
#include "services/browser_service.h"

namespace wrenmoor::services {
namespace fs = std::filesystem;

const base::Error ErrProfileRunning = base::Error::New("环境正在运行，请先关闭浏览器后再修改配置");

namespace {

// Releases taken locks in reverse order when it goes away.
class ReleaseStack {
 public:
  ReleaseStack() = default;
  ReleaseStack(const ReleaseStack&) = delete;
  ReleaseStack& operator=(const ReleaseStack&) = delete;
  ~ReleaseStack() {
    while (!releases_.empty()) {
      releases_.back()();
      releases_.pop_back();
    }
  }
  void Push(std::function<void()> release) { releases_.push_back(std::move(release)); }
  void Reserve(std::size_t n) { releases_.reserve(n); }

 private:
  std::vector<std::function<void()>> releases_;
};

fs::path AbsoluteDataDir(const fs::path& data_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  return (ec ? data_dir : absolute).lexically_normal();
}

// Steps 3 to 8 of one profile's guard: the directories checked, the setup
// lock and, when the profile directory exists, the data lock taken and the
// kernel's own singleton files asked. The releases go onto `held`.
base::Error LockProfileForConfigWrite(const fs::path& data_dir, std::string_view profile_id, ReleaseStack& held) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Error::New("无效的环境 ID");
  if (auto err = CheckProfileDataDirectory(data_dir)) return base::Errorf("检查应用数据目录：%w", err);
  const fs::path profiles = data_dir / "profiles";
  if (::mkdir(profiles.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("创建环境数据目录：%w", base::PathError("mkdir", profiles, errno));
  }
  if (auto err = CheckProfileDataDirectory(profiles)) return base::Errorf("检查环境数据目录：%w", err);

  const std::string id(profile_id);
  auto setup = browser::LockLarkspireRuntimeSetup(profiles / ("." + id + ".setup.lock"));
  if (!setup.has_value()) return base::Errorf("环境正在初始化，请稍后修改配置：%w", setup.error());
  held.Push(std::move(*setup));

  const fs::path profile_dir = profiles / id;
  if (auto err = CheckProfileDataDirectory(profile_dir)) {
    if (err.Is(base::ErrNotExist)) return {};
    return base::Errorf("检查浏览器环境目录：%w", err);
  }
  auto data = browser::AcquireLarkspireProfileDataLock(data_dir, profile_dir);
  if (!data.has_value()) {
    if (data.error().Is(browser::ErrLarkspireProfileRunning)) return ErrProfileRunning;
    return base::Errorf("锁定浏览器环境：%w", data.error());
  }
  held.Push(std::move(*data));
  auto in_use = browser::LarkspireProfileInUse(profile_dir);
  if (!in_use.has_value()) return base::Errorf("核验浏览器环境是否已关闭：%w", in_use.error());
  if (*in_use) return ErrProfileRunning;
  return {};
}

}  // namespace

base::Error CheckProfileDataDirectory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("路径必须是实际目录");
  return {};
}

base::Error WithLarkspireConfigWrite(BrowserService* service, const fs::path& data_dir, std::string_view profile_id,
                                     const ConfigChange& change) {
  if (!ValidLarkspireProfileID(profile_id)) return base::Error::New("无效的环境 ID");
  std::optional<ProfileKernelLock> kernel;
  if (service != nullptr) {
    kernel.emplace(*service, profile_id);
    if (service->runtime().IsRunning(profile_id)) return ErrProfileRunning;
  }
  ReleaseStack held;
  if (auto err = LockProfileForConfigWrite(AbsoluteDataDir(data_dir), profile_id, held)) return err;
  return change();
}

base::Error WithProfileConfigWrites(BrowserService* service, std::span<const std::string> profile_ids,
                                    const ConfigChange& change) {
  if (service == nullptr) return base::Error::New("浏览器服务未初始化");
  std::vector<std::string> ids(profile_ids.begin(), profile_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  ProfileKernelLock kernel(*service, ids);
  for (const auto& id : ids) {
    if (service->runtime().IsRunning(id)) return ErrProfileRunning;
  }
  // One level per id, outermost first, as a loop: each level's locks stay
  // held while the levels after it take theirs, and unwind last taken first.
  const fs::path data_dir = AbsoluteDataDir(service->data_dir());
  ReleaseStack held;
  held.Reserve(ids.size() * 2);
  for (const auto& id : ids) {
    if (auto err = LockProfileForConfigWrite(data_dir, id, held)) return err;
  }
  return change();
}

}  // namespace wrenmoor::services
