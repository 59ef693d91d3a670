#include "services/kernel_catalog.h"

#include "base/strconv.h"
#include "base/strings.h"
#include "i18n/translate.h"
#include "services/kernel_alignment.h"

namespace wrenmoor::services {

namespace kf = browser::kernelfiles;

const base::Error ErrKernelInstallJobNotFound = base::Error::New("内核安装任务不存在");
const base::Error ErrKernelAlreadyInstalled = base::Error::New("Larkspire 内核已存在，不覆盖");
const base::Error ErrKernelInstalling = base::Error::New("Larkspire 内核正在安装");
const base::Error ErrKernelNotInstalled = base::Error::New("内核未安装或已卸载，请刷新内核列表");
const base::Error ErrKernelInUse = base::Error::New("该内核仍被运行中的 Profiles 使用，请先关闭这些浏览器后再卸载");
const base::Error ErrKernelInUseForUpdate = base::Error::New("该内核仍被运行中的环境使用，请先关闭这些浏览器后再更新");
const base::Error ErrItemNotTrashed = base::Error::New("item was not moved to the system trash");

base::Error ValidateKernelVersionText(std::string_view version) {
  auto value = base::ParseUint(version, 10, 64);
  if (!value.has_value() || *value == 0 || std::to_string(*value) != version) return ErrKernelVersionNotCanonical;
  return {};
}

namespace {

bool SameDigest(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && base::EqualFold(a, b); }
bool OtherDigest(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && !base::EqualFold(a, b); }

}  // namespace

bool LarkspireKernelUpdateAvailable(const kf::LarkspireKernelRevision* record, const kf::LarkspireDownload& row) {
  if (!row.from_remote || record == nullptr) return false;
  if (record->version != row.version || row.release_date < record->release_date) return false;
  if (SameDigest(row.md5, record->md5) || SameDigest(row.sha256, record->sha256)) return false;
  if (row.release_date > record->release_date) return true;
  return OtherDigest(row.md5, record->md5) || OtherDigest(row.sha256, record->sha256);
}

LarkspireKernelVersion LarkspireKernelVersionOf(const kf::LarkspireKernelRevision* record,
                                                const kf::LarkspireDownload& row) {
  const bool known = row.installed && record != nullptr;
  LarkspireKernelVersion out;
  out.version = row.version;
  out.installed = row.installed;
  out.size = row.size;
  out.size_text = row.size_text;
  out.release_date = row.release_date;
  out.release_notes = row.release_notes;
  if (row.from_remote && row.release_date > 0) out.latest_version = std::to_string(row.release_date);
  if (known) {
    out.installed_release_date = record->release_date;
    out.current_version = std::to_string(record->release_date);
    out.revision_known = true;
    out.update_available = LarkspireKernelUpdateAvailable(record, row);
  }
  return out;
}

LarkspireInstallJob CloneLarkspireInstallJob(const LarkspireInstallJob& job) {
  LarkspireInstallJob copy = job;
  copy.error_i18n = i18n::Describe(job.error);
  return copy;
}

}  // namespace wrenmoor::services
