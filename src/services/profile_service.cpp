#include "services/profile_service.h"

#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "appevents/events.h"
#include "base/parallel.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profile_json.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/kernel_alignment.h"
#include "services/pending_markers.h"

namespace wrenmoor::services {

namespace {

std::string ProfileName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  return trimmed.empty() ? std::string(kUnnamedProfileName) : std::string(trimmed);
}

std::vector<std::string> Tabs(const std::optional<std::vector<std::string>>& tabs) {
  if (!tabs) return {};
  return NormalizeLarkspireTabs(*tabs);
}

void EmitProfilesChanged() { appevents::Emit(appevents::kProfilesChanged); }

std::string DetailsKey(const db::Profile& profile) {
  base::Sha256Stream digest;
  digest.Update(profile.kernel_family);
  digest.Update(std::string_view("\0", 1));
  digest.Update(profile.fingerprint.json);
  return digest.Hex();
}

}  // namespace

base::Error BrowserService::ValidateProfileFingerprint(const db::Profile& profile) {
  auto binding = Binding(profile.kernel_family);
  if (!binding.has_value()) return binding.error();
  WRENMOOR_ASSIGN_OR_RETURN(auto typed, TypedLaunchProfile(profile));
  const chromium::Fingerprint& fp = typed.fingerprint;
  if (profile.kernel_family == chromium::kKernelLarkspire) {
    if (auto err = ValidateRetiredKernel(SelectedKernelVersion(fp))) return err;
  }
  if (!fp.kernel.family.empty() && fp.kernel.family != profile.kernel_family) {
    return base::Error::New("指纹内核 family 与环境不一致");
  }
  if (auto err = binding->validator->ValidateSaved(fp)) return err;

  std::vector<std::string> arguments = ArgumentMapValues(fp.features.launch_args.value_or(chromium::TextMap{}));
  for (auto& argument : ArgumentMapValues(typed.settings.command_line)) {
    arguments.push_back(std::move(argument));
  }
  if (profile.launch_args) arguments.insert(arguments.end(), profile.launch_args->begin(), profile.launch_args->end());
  for (const auto& raw : arguments) {
    std::string_view argument = base::TrimSpace(raw);
    if (argument.size() <= 1 || !argument.starts_with("--")) continue;
    argument.remove_prefix(2);
    const std::size_t eq = argument.find('=');
    const std::string_view key = argument.substr(0, eq);
    if (!base::EqualFold(key, "user-agent")) continue;
    chromium::Fingerprint with_agent = fp;
    with_agent.identity.user_agent =
        std::string(eq == std::string_view::npos ? std::string_view() : argument.substr(eq + 1));
    if (auto err = binding->validator->ValidateSaved(with_agent)) return base::Errorf("启动参数中的 %w", err);
  }
  return {};
}

struct ProfileService::DetailsMemo {
  using Entries = std::unordered_map<std::string, std::optional<db::DeviceDetails>>;
  std::mutex mu;
  Entries entries;
};

struct ProfileService::ListKeys {
  std::int64_t version = 0;
  db::ProfileListKeys keys;
};

struct ProfileService::ListKeysMemo {
  // Held while the keys are read, so that requests meeting a change read
  // them once.
  std::mutex read_mu;
  std::mutex mu;
  std::shared_ptr<const ListKeys> keys;  // guarded by mu
};

ProfileService::ProfileService(db::DB& database, BrowserService* browser)
    : details_memo_(std::make_unique<DetailsMemo>()),
      list_keys_(std::make_unique<ListKeysMemo>()),
      db_(database),
      browser_(browser),
      own_kernels_(browser ? nullptr : std::make_unique<BrowserService>(database, "", BrowserService::Options{})),
      kernels_(browser ? *browser : *own_kernels_) {}

ProfileService::~ProfileService() = default;

namespace {

// The device details a stored fingerprint gives, as the list and the single
// read store them.
base::Result<std::optional<db::DeviceDetails>> DeriveDeviceDetails(BrowserService& kernels,
                                                                   const db::Profile& profile) {
  auto details = kernels.FingerprintDeviceDetails(profile.kernel_family, profile.fingerprint.json);
  if (!details.has_value()) return base::Fail(details.error());
  if (!*details) return std::optional<db::DeviceDetails>();
  return std::optional<db::DeviceDetails>(db::DeviceDetails{{jsonutil::Encode(**details)}});
}

}  // namespace

base::Error ProfileService::WithDeviceDetails(db::Profile& profile) {
  auto details = DeriveDeviceDetails(kernels_, profile);
  if (!details.has_value()) return details.error();
  profile.device_details = std::move(*details);
  return {};
}

base::Result<std::vector<db::Profile>> ProfileService::ListProfiles() {
  WRENMOOR_ASSIGN_OR_RETURN(auto profiles, db::Profiles(db_).ListProfiles());
  // Decoding every fingerprint is most of a list's cost; a list repeated over
  // unchanged profiles takes their details from the last one. A list that
  // runs meanwhile finds the memo empty and derives its own.
  DetailsMemo::Entries last;
  {
    std::lock_guard lock(details_memo_->mu);
    last.swap(details_memo_->entries);
  }
  // The keys, and the details of the rows the memo lacks, are worked out on
  // a few threads; what the rows then take, and the first error in row
  // order, are as if the rows were read one after another.
  constexpr std::size_t kRowsPerThread = 256;
  std::vector<std::string> keys(profiles.size());
  base::ParallelRanges(profiles.size(), kRowsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) keys[i] = DetailsKey(profiles[i]);
  });
  std::vector<std::size_t> unknown;
  {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (!last.contains(keys[i]) && seen.insert(keys[i]).second) unknown.push_back(i);
    }
  }
  std::vector<base::Result<std::optional<db::DeviceDetails>>> derived(unknown.size(),
                                                                      std::optional<db::DeviceDetails>());
  base::ParallelRanges(unknown.size(), kRowsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) derived[j] = DeriveDeviceDetails(kernels_, profiles[unknown[j]]);
  });

  DetailsMemo::Entries kept;
  kept.reserve(profiles.size());
  base::Error err;
  std::size_t next_derived = 0;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    auto known = kept.find(keys[i]);
    if (known == kept.end()) {
      if (auto node = last.extract(keys[i])) {
        known = kept.insert(std::move(node)).position;
      } else {
        auto& details = derived[next_derived++];
        if (!details.has_value()) {
          err = details.error();
          break;
        }
        known = kept.emplace(std::move(keys[i]), std::move(*details)).first;
      }
    }
    profiles[i].device_details = known->second;
  }
  if (err) kept.merge(last);
  {
    std::lock_guard lock(details_memo_->mu);
    details_memo_->entries.swap(kept);
  }
  if (err) return base::Fail(err);
  return profiles;
}

base::Result<std::shared_ptr<const ProfileService::ListKeys>> ProfileService::CurrentListKeys() {
  auto current = [&]() -> std::shared_ptr<const ListKeys> {
    std::lock_guard lock(list_keys_->mu);
    return list_keys_->keys;
  };
  WRENMOOR_ASSIGN_OR_RETURN(const std::int64_t version, db_.DataVersion());
  if (auto keys = current(); keys && keys->version == version) return keys;
  std::lock_guard reading(list_keys_->read_mu);
  // The version is taken before the keys are read: a commit that the read
  // may have missed moves it.
  WRENMOOR_ASSIGN_OR_RETURN(const std::int64_t now, db_.DataVersion());
  if (auto keys = current(); keys && keys->version == now) return keys;
  auto fresh = std::make_shared<ListKeys>();
  fresh->version = now;
  WRENMOOR_ASSIGN_OR_RETURN(fresh->keys, db::Profiles(db_).ListProfileKeys());
  std::lock_guard lock(list_keys_->mu);
  list_keys_->keys = fresh;
  return std::shared_ptr<const ListKeys>(fresh);
}

base::Result<db::ProfilePage> ProfileService::ListProfilePage(const db::ProfilePageQuery& query) {
  db::Profiles rows(db_);
  // The page is chosen on the keys of the store's current data version and
  // its rows read after; when the version moved meanwhile the keys are read
  // again, and a store that keeps moving is read as one snapshot.
  std::optional<db::ProfilePage> page;
  for (int attempt = 0; attempt < 2 && !page; ++attempt) {
    WRENMOOR_ASSIGN_OR_RETURN(auto keys, CurrentListKeys());
    const db::ProfilePageRows chosen = db::SelectProfilePage(keys->keys, query);
    WRENMOOR_ASSIGN_OR_RETURN(auto items, rows.ListProfileRows(chosen.rows));
    WRENMOOR_ASSIGN_OR_RETURN(const std::int64_t version, db_.DataVersion());
    if (version == keys->version && items.size() == chosen.rows.size()) {
      page = db::ProfilePage{std::move(items), chosen.total};
    }
  }
  if (!page) {
    WRENMOOR_ASSIGN_OR_RETURN(auto read, rows.ListProfilePage(query));
    page = std::move(read);
  }
  for (db::Profile& profile : page->items) {
    if (auto err = WithDeviceDetails(profile)) return base::Fail(err);
  }
  return std::move(*page);
}

base::Result<std::optional<db::Profile>> ProfileService::GetProfile(std::string_view profile_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, db::Profiles(db_).GetProfile(profile_id));
  if (!profile) return profile;
  if (auto err = WithDeviceDetails(*profile)) return base::Fail(err);
  return profile;
}

base::Result<db::Profile> ProfileService::Insert(db::Profile profile) {
  base::Error err;
  if (browser_) {
    KernelLock lock(*browser_);
    err = db::Profiles(db_).CreateProfile(profile);
  } else {
    err = db::Profiles(db_).CreateProfile(profile);
  }
  if (err) return base::Fail(err);
  EmitProfilesChanged();
  WRENMOOR_ASSIGN_OR_RETURN(auto stored, GetProfile(profile.id));
  if (!stored) return base::Fail(db::ErrNotFound);
  return std::move(*stored);
}

base::Result<db::Profile> ProfileService::CreateProfile(db::Profile profile) {
  if (auto err = kernels_.ValidateProfileFingerprint(profile)) return base::Fail(err);
  profile.name = ProfileName(profile.name);
  return Insert(std::move(profile));
}

base::Error ProfileService::UpdateProfile(db::Profile profile) {
  return UpdateProfileWithBrowserData(std::move(profile), false, false);
}

base::Error ProfileService::UpdateProfileWithBrowserData(db::Profile profile, bool replace_cookies, bool replace_tabs) {
  if (!browser_) return base::Error::New("浏览器服务未初始化，无法修改环境配置");
  const std::string id = profile.id;
  auto err = WithLarkspireConfigWrite(browser_, browser_->data_dir(), id, [&]() -> base::Error {
    WRENMOOR_ASSIGN_OR_RETURN(auto stored, db::Profiles(db_).GetProfile(id));
    if (!stored) return db::ErrNotFound;
    return StoreEdited(*stored, profile, replace_cookies, replace_tabs);
  });
  if (err) return err;
  EmitProfilesChanged();
  return {};
}

base::Result<db::Profile> ProfileService::PatchProfile(std::string_view profile_id, const ProfileEdit& edit) {
  if (!browser_) return base::Fail(base::Error::New("浏览器服务未初始化，无法修改环境配置"));
  std::optional<db::Profile> updated;
  auto err = WithLarkspireConfigWrite(browser_, browser_->data_dir(), profile_id, [&]() -> base::Error {
    WRENMOOR_ASSIGN_OR_RETURN(auto stored, db::Profiles(db_).GetProfile(profile_id));
    if (!stored) return db::ErrNotFound;
    db::Profile profile = *stored;
    if (auto refused = edit(profile)) return refused;
    profile.id = stored->id;
    if (auto failed = StoreEdited(*stored, profile, false, false)) return failed;
    WRENMOOR_ASSIGN_OR_RETURN(auto read, GetProfile(profile_id));
    if (!read) return db::ErrNotFound;
    updated = std::move(*read);
    return {};
  });
  if (err) return base::Fail(err);
  EmitProfilesChanged();
  return std::move(*updated);
}

base::Error ProfileService::StoreEdited(const db::Profile& stored, db::Profile& profile, bool replace_cookies,
                                        bool replace_tabs) {
  if (auto invalid = kernels_.ValidateProfileFingerprint(profile)) return invalid;
  profile.name = ProfileName(profile.name);
  profile.open_urls = Tabs(profile.open_urls);
  std::map<std::string, std::string> settings;
  if (replace_cookies || profile.cookies != stored.cookies) {
    settings[std::string(kCookiePendingKeyPrefix) + stored.id] = LarkspireCookieDigest(profile.cookies);
  }
  if (replace_tabs || Tabs(stored.open_urls) != *profile.open_urls) {
    settings[std::string(kTabsPendingKeyPrefix) + stored.id] = LarkspireTabsDigest(*profile.open_urls);
  }
  return db::Profiles(db_).UpdateProfileWithSettings(profile, settings);
}

base::Error ProfileService::DeleteProfile(std::string_view profile_id) {
  if (browser_) return browser_->DeleteLarkspireProfile(profile_id);
  if (auto err = db::Profiles(db_).DeleteProfile(profile_id)) return err;
  EmitProfilesChanged();
  return {};
}

base::Result<db::Profile> ProfileService::DuplicateProfile(std::string_view source_id, std::string_view new_name) {
  auto source = db::Profiles(db_).GetProfile(source_id);
  if (!source.has_value()) return base::Fail(base::Errorf("get source profile: %w", source.error()));
  if (!*source) return base::Fail(base::Errorf("profile %s not found", source_id));
  if (new_name.empty()) return base::Fail(base::Error::New("new profile name cannot be empty"));
  auto encoded = jsonutil::EncodeChecked(**source);
  if (!encoded.has_value()) return base::Fail(base::Errorf("copy profile: %w", encoded.error()));
  auto copy = jsonutil::Decode<db::Profile>(*encoded);
  if (!copy.has_value()) return base::Fail(base::Errorf("copy profile: %w", copy.error()));
  copy->id.clear();
  copy->name = std::string(new_name);
  copy->status = db::kProfileStatusStopped;
  if (auto err = kernels_.ValidateProfileFingerprint(*copy)) return base::Fail(err);
  return Insert(std::move(*copy));
}

base::Result<std::int64_t> ProfileService::DeleteProfileTag(std::string_view tag) {
  if (!browser_) return db::Profiles(db_).DeleteProfileTag(tag);
  KernelLock lock(*browser_);
  return db::Profiles(db_).DeleteProfileTag(tag);
}

}  // namespace wrenmoor::services
