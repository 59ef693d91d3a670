// The profile configuration export: the profile as JSON with its effective
// proxy inline, written by a private temporary file renamed into a directory
// outside the data directory.
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/guard_files.h"
#include "chromium/launch.h"
#include "db/profile_json.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/export_files.h"

namespace wrenmoor::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLeftOutMembers[] = {"status", "created_at", "updated_at", "device_details"};

// 26 characters of the RFC 4648 base32 alphabet.
std::string RandomBase32Name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  base::RandomBytes(bytes, sizeof bytes);
  std::string out;
  out.reserve(sizeof bytes);
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

}  // namespace

base::Result<std::string> BrowserService::GetProfileConfigurationExport(std::string_view profile_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, ProfileForActions(profile_id));
  WRENMOOR_ASSIGN_OR_RETURN(auto endpoint, ProfileActionProxy(profile));
  profile.proxy_id.reset();
  profile.proxy.reset();
  if (endpoint) profile.proxy = db::ProxyEndpoint{{jsonutil::Encode(*endpoint)}};

  auto record = jsonutil::EncodeChecked(profile);
  if (!record.has_value()) return base::Fail(base::Errorf("编码环境配置：%w", record.error()));
  auto members = jsonutil::ParseOrdered(*record);
  if (!members.has_value()) return base::Fail(base::Errorf("编码环境配置：%w", members.error()));
  // The top level in key order, each member's value as it was encoded.
  std::vector<std::pair<std::string, jsonutil::OrderedJson>> kept;
  for (auto& [key, value] : members->items()) {
    if (std::find(std::begin(kLeftOutMembers), std::end(kLeftOutMembers), key) != std::end(kLeftOutMembers)) continue;
    kept.emplace_back(key, std::move(value));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  jsonutil::OrderedJson sorted = jsonutil::OrderedJson::object();
  for (auto& [key, value] : kept) sorted[key] = std::move(value);
  auto compact = jsonutil::Marshal(sorted);
  if (!compact.has_value()) return base::Fail(base::Errorf("编码环境配置：%w", compact.error()));
  return jsonutil::IndentCompact(*compact);
}

base::Result<std::string> BrowserService::ExportProfileConfiguration(std::string_view profile_id,
                                                                     const std::string& destination) {
  WRENMOOR_ASSIGN_OR_RETURN(auto text, GetProfileConfigurationExport(profile_id));
  if (base::TrimSpace(destination).empty()) return base::Fail(base::Error::New("请选择配置保存位置"));
  std::error_code ec;
  const fs::path absolute(base::CleanSlashPath(fs::absolute(destination, ec).native()));
  if (ec) return base::Fail(base::Errorf("配置保存目录不可用：%w", base::PathError("abs", destination, ec.value())));
  const fs::path directory = fs::canonical(absolute.parent_path(), ec);
  if (ec) {
    return base::Fail(
        base::Errorf("配置保存目录不可用：%w", base::PathError("realpath", absolute.parent_path(), ec.value())));
  }
  if (!data_dir_.empty()) {
    const fs::path data = fs::canonical(fs::absolute(data_dir_), ec);
    if (ec)
      return base::Fail(base::Errorf("应用数据目录不可用：%w", base::PathError("realpath", data_dir_, ec.value())));
    if (PathWithin(data, directory)) {
      return base::Fail(base::Error::New("配置不能保存到应用数据目录内，请选择其他位置"));
    }
  }
  const std::string name = absolute.filename().native();
  if (name.empty() || name == "." || name == "/") return base::Fail(base::Error::New("配置保存文件名无效"));

  static const base::Error kChanged = base::Error::New("配置保存目录在检查期间发生变化，请重新选择");
  auto dir = browser::ConfinedDir::Open(directory, kChanged, kChanged);
  if (!dir.has_value()) return base::Fail(kChanged);
  static const base::Error kNotRegular = base::Error::New("配置目标必须是普通文件，不能是目录或符号链接");
  const auto check = [&] { return CheckExportDestination(*dir, name, kNotRegular); };
  WRENMOOR_RETURN_IF_ERROR(check());
  const std::string temp_name = "." + name + "." + RandomBase32Name() + ".tmp";
  using Step = ExportWriteFailure::Step;
  if (auto failed = WriteExportFile(*dir, name, temp_name, text, check)) {
    switch (failed.step) {
      case Step::kCreate:
        return base::Fail(base::Errorf("创建配置文件：%w", failed.error));
      case Step::kCheck:
        return base::Fail(failed.error);
      default:
        return base::Fail(base::Errorf("保存配置文件：%w", failed.error));
    }
  }
  return (directory / name).string();
}

}  // namespace wrenmoor::services
