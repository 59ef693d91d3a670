#include "services/localapi/backend.h"

#include <utility>
#include <vector>

#include "api/errors.h"
#include "appevents/events.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "browser/guard_files.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/manager.h"
#include "browser/process_records.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "cookie/cookie.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "jsonutil/record.h"
#include "kernels/larkspire/validator.h"
#include "proxy/node.h"
#include "proxy/probe.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/cookie_service.h"
#include "services/extension_service.h"
#include "services/group_service.h"
#include "services/kernel_alignment.h"
#include "services/kernel_catalog.h"
#include "services/larkspire_runtime.h"
#include "services/profile_data.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace wrenmoor::services::localapi {

api::Backend LocalAPIKernelSlots(BrowserService& browser, api::Backend backend);

namespace {

void EmitProfilesChanged() { appevents::Emit(appevents::kProfilesChanged); }

class ProfileManager final : public api::ProfileManager {
 public:
  ProfileManager(ProfileService& profiles, BrowserService& browser) : profiles_(profiles), browser_(browser) {}

  base::Result<db::Profile> CreateProfile(const db::Profile& profile) override {
    return profiles_.CreateProfile(profile);
  }
  base::Result<db::Profile> DuplicateProfile(const std::string& id, const std::string& name) override {
    return profiles_.DuplicateProfile(id, name);
  }
  base::Result<std::optional<db::Profile>> GetProfile(const std::string& id) override {
    return profiles_.GetProfile(id);
  }
  base::Result<std::vector<db::Profile>> ListProfiles() override { return profiles_.ListProfiles(); }
  base::Result<db::ProfilePage> ListProfilePage(const db::ProfilePageQuery& query) override {
    return profiles_.ListProfilePage(query);
  }
  base::Error UpdateProfile(const db::Profile& profile) override { return profiles_.UpdateProfile(profile); }

  // Never stops a browser: a running profile is refused.
  base::Error DeleteProfile(const std::string& id) override {
    auto err = WithLarkspireConfigWrite(&browser_, browser_.data_dir(), id, [&]() -> base::Error {
      db::Profiles rows(browser_.database());
      WRENMOOR_ASSIGN_OR_RETURN(auto stored, rows.GetProfile(id));
      if (!stored) return db::ErrNotFound;
      return rows.DeleteProfile(id);
    });
    if (err) return err;
    EmitProfilesChanged();
    return {};
  }

 private:
  ProfileService& profiles_;
  BrowserService& browser_;
};

class ProxyManager final : public api::ProxyManager {
 public:
  explicit ProxyManager(ProxyService& proxies) : proxies_(proxies) {}
  base::Result<db::Proxy> CreateProxy(const db::Proxy& proxy) override { return proxies_.CreateProxy(proxy); }
  base::Error DeleteProxy(const std::string& id) override { return proxies_.DeleteProxy(id); }
  base::Result<std::optional<db::Proxy>> GetProxy(const std::string& id) override { return proxies_.GetProxy(id); }
  base::Result<std::vector<db::Proxy>> ListProxies() override { return proxies_.ListProxies(); }
  base::Error UpdateProxy(const db::Proxy& proxy) override { return proxies_.UpdateProxy(proxy); }

 private:
  ProxyService& proxies_;
};

base::Error RequireUpdatedRow(db::Conn& conn) {
  if (conn.Changes() != 1) return db::ErrNotFound;
  return {};
}

class GroupManager final : public api::GroupManager {
 public:
  GroupManager(GroupService& groups, BrowserService& browser) : groups_(groups), browser_(browser) {}

  base::Result<db::Group> CreateGroup(const db::Group& group) override { return groups_.CreateGroup(group); }
  base::Error DeleteGroup(const std::string& id) override { return groups_.DeleteGroup(id); }
  base::Result<std::optional<db::Group>> GetGroup(const std::string& id) override { return groups_.GetGroup(id); }
  base::Result<std::vector<db::Group>> ListGroups() override { return groups_.ListGroups(); }
  base::Error UpdateGroup(const db::Group& group) override { return groups_.UpdateGroup(group); }

  // One transaction: an unknown group or profile changes nothing.
  base::Error AssignProfilesToGroup(const std::string& group_id, const std::vector<std::string>& ids) override {
    auto err = WithProfileConfigWrites(&browser_, ids, [&]() -> base::Error {
      auto tx = browser_.database().Begin();
      if (!tx) return tx.error();
      if (!group_id.empty()) {
        auto exists = tx->conn().QueryInt64(R"sql(SELECT EXISTS(SELECT 1 FROM groups WHERE id=?))sql", group_id);
        if (!exists) return exists.error();
        if (!*exists || **exists == 0) return db::ErrNotFound;
      }
      const std::optional<std::string> group = group_id.empty() ? std::nullopt : std::optional<std::string>(group_id);
      for (const std::string& id : ids) {
        WRENMOOR_RETURN_IF_ERROR(tx->conn().Exec(
            R"sql(UPDATE profiles SET group_id=?, updated_at=datetime('now') WHERE id=?)sql", group, id));
        WRENMOOR_RETURN_IF_ERROR(RequireUpdatedRow(tx->conn()));
      }
      return tx->Commit();
    });
    if (err) return err;
    if (!ids.empty()) EmitProfilesChanged();
    return {};
  }

 private:
  GroupService& groups_;
  BrowserService& browser_;
};

class Launcher final : public api::ProfileLauncher {
 public:
  explicit Launcher(BrowserService& browser) : browser_(browser) {}
  bool IsProfileRunning(const std::string& id) override { return browser_.IsProfileRunning(id); }
  bool IsStoredProfileRunning(const std::string& id) override { return browser_.IsStoredProfileRunning(id); }
  std::optional<std::vector<std::string>> RunningProfileIDs() override { return browser_.RunningProfileIDs(); }
  base::Error LaunchProfile(const std::string& id) override { return browser_.LaunchProfile(id); }
  base::Error StopProfile(const std::string& id) override { return browser_.StopProfile(id); }

 private:
  BrowserService& browser_;
};

base::Result<api::RuntimeInfo> RuntimeView(BrowserService& browser, const std::string& id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto stored, db::Profiles(browser.database()).GetProfile(id));
  if (!stored) return base::Fail(db::ErrNotFound);
  api::RuntimeInfo view{.profile_id = id, .status = "stopped"};
  if (auto* source = dynamic_cast<ProfileRuntimeInfoSource*>(&browser.runtime())) {
    WRENMOOR_ASSIGN_OR_RETURN(auto info, source->RuntimeInfo(id));
    if (!info) return view;
    view.status = "running";
    view.pid = info->pid;
    view.debug_port = info->debug_port;
    view.cdp_url = info->cdp_url;
    view.ws_endpoint = info->websocket_url;
    return view;
  }
  if (browser.runtime().IsRunning(id)) return base::Fail(browser::ErrLarkspireEndpointNotReady);
  return view;
}

base::Result<api::JSONText> TestProxy(ProxyService& proxies, BrowserService& browser, const std::string& id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto stored, db::Proxies(browser.database()).GetProxy(id));
  if (!stored) return base::Fail(db::ErrNotFound);
  auto tested = proxies.TestProxy(id);
  if (!tested) {
    // A classified probe failure names its stage and reason, never the
    // network's own words.
    if (tested.error().As<proxy::ProbeError>() != nullptr) {
      return base::Fail(
          api::APIError{502, "proxy_test_failed", base::Sprintf("代理连通性测试失败：%v", tested.error())}.AsError());
    }
    return base::Fail(api::APIError{502, "proxy_test_failed", "Proxy connectivity test failed"}.AsError());
  }
  return jsonutil::Encode(*tested);
}

}  // namespace

std::optional<api::APIError> ClassifyLocalAPIError(const base::Error& err) {
  if (const auto* retired = err.As<RetiredKernel>()) {
    return api::APIError{422, "kernel_version_unsupported", retired->message};
  }
  if (auto e = api::FindAPIError(err)) return e;
  // A node the proxy checks or the engine refuse: the reason is the
  // refusal's own text from the sentinel on, which the error path
  // translates.
  if (err.Is(proxy::ErrInvalidNodeConfig)) {
    const std::string text = err.message();
    const auto at = text.find(proxy::ErrInvalidNodeConfig.message());
    return api::APIError{422, "invalid_input", at == std::string::npos ? text : text.substr(at)};
  }
  // The store logs a full disk and a damaged file once, when it meets them.
  if (err.Is(db::ErrDatabaseDamaged)) return api::APIError{500, "database_damaged", "The database file is damaged"};
  if (err.Is(base::ErrNoSpace)) return api::APIError{507, "insufficient_storage", "The data directory's disk is full"};
  // A refused cookie text: the refusal's own words from the sentinel on
  // (which item, which limit), which the error path translates.
  if (err.Is(cookie::ErrInvalidCookieInput)) {
    const std::string text = err.message();
    const auto at = text.find(cookie::ErrInvalidCookieInput.message());
    return api::APIError{422, "invalid_configuration", at == std::string::npos ? text : text.substr(at)};
  }
  if (const auto* words = err.As<browser::LarkspireKernelLastWords>(); words && !words->lines.empty()) {
    return api::APIError{503, "browser_not_ready",
                         base::Sprintf("The browser exited before it was ready. Its last output: %s", words->lines)};
  }
  // An entry of the profile directory the launch or the cache clearing
  // will not touch: the reason names it.
  if (err.Is(browser::ErrLarkspireProfileEntryRefused)) {
    return api::APIError{409, "profile_data_unsafe", err.message()};
  }
  struct Row {
    std::vector<const base::Error*> errors;
    api::APIError answer;
  };
  static const Row kRows[] = {
      {{&chromium::ErrUnknownKernel},
       {422, "unknown_kernel_family", "kernel_family must identify a registered kernel family"}},
      {{&db::ErrNotFound}, {404, "not_found", "Resource not found"}},
      {{&db::ErrProxyUpstreamCycle, &db::ErrProxyUpstreamUnavailable},
       {422, "invalid_proxy_chain", "Choose an available upstream proxy without creating a cycle"}},
      {{&db::ErrProxyUpstreamInUse},
       {409, "proxy_in_use", "Remove upstream proxy references before deleting this proxy"}},
      {{&ErrInvalidGroupInput, &ErrGroupNameHasNul, &db::ErrInvalidGroupIcon},
       {422, "invalid_input", "Invalid group name, color or icon"}},
      {{&ErrProfileRunning, &ErrCookieExportProfileRunning, &browser::ErrLarkspireProfileRunning, &ErrKernelInUse},
       {409, "profile_running", "Stop the browser before changing its data"}},
      {{&kernels::larkspire::ErrLarkspireUA, &chromium::ErrInvalidFingerprintRequest, &db::ErrKernelFamilyRequired},
       {422, "invalid_configuration", "Invalid browser configuration"}},
      {{&ErrCookieExportMissing},
       {409, "cookies_unavailable", "Cookie export is unavailable; close the browser normally before exporting"}},
      {{&browser::ErrLarkspireEndpointNotReady},
       {503, "browser_not_ready", "The browser automation endpoint is not ready; retry shortly"}},
      {{&browser::ErrLarkspireExitedBeforeReady}, {503, "browser_not_ready", "The browser exited before it was ready"}},
      {{&browser::ErrLarkspireKernelUnidentified},
       {503, "browser_not_ready", "The kernel could not be identified; it was left running and sent no signal"}},
      {{&ErrKernelNotInstalled, &browser::kernelfiles::ErrLarkspireKernelNotInstalled},
       {404, "kernel_not_found", "Browser kernel is not installed"}},
  };
  for (const Row& row : kRows) {
    for (const base::Error* sentinel : row.errors) {
      if (err.Is(*sentinel)) return row.answer;
    }
  }
  return std::nullopt;
}

std::shared_ptr<api::ProfileLauncher> NewLocalAPILauncher(BrowserService& browser) {
  return std::make_shared<Launcher>(browser);
}

std::function<base::Result<bool>(const std::string& id)> NewLocalAPIExtensionGroupCheck(ExtensionService& extensions) {
  return [&extensions](const std::string& id) { return extensions.ExtensionGroupExists(id); };
}

api::Backend NewLocalAPIBackend(ProfileService& profiles, ProxyService& proxies, GroupService& groups,
                                BrowserService& browser, CookieService& cookies, BackendOptions options) {
  api::Backend b;
  b.Profiles = std::make_shared<ProfileManager>(profiles, browser);
  b.PatchProfile = [&profiles](const std::string& id, const api::ProfileMutation& mutate) {
    return profiles.PatchProfile(id, mutate);
  };
  b.Proxies = std::make_shared<ProxyManager>(proxies);
  b.Groups = std::make_shared<GroupManager>(groups, browser);
  b.Runtime = [&browser](const std::string& id) { return RuntimeView(browser, id); };
  b.CheckProfileLaunch = [&browser, wait = options.launch_check](const base::Context::Ptr& ctx, const std::string& id) {
    return LocalAPICheckProfileLaunch(browser, wait, ctx, id);
  };
  b.LaunchCheckedProfile = [&browser, wait = options.launch_check](const base::Context::Ptr& ctx,
                                                                   const std::string& id) {
    return LocalAPILaunchCheckedProfile(browser, wait, ctx, id);
  };
  b.LookupKernel = [&browser](const std::string& family) { return browser.Binding(family); };
  b.KernelFamilies = [&browser] {
    std::vector<api::KernelFamily> families;
    for (const auto& kernel : browser.registry().Kernels()) {
      families.push_back({.family = kernel->ID(), .display_name = kernel->DisplayName()});
    }
    return families;
  };
  b.GenerateFingerprint = [&browser](const std::string& family, const chromium::GenerateRequest& request) {
    return browser.GenerateFingerprint(family, request);
  };
  b.RandomFingerprint = [&browser](const std::string& family, const chromium::RandomRequest& request) {
    return browser.RandomFingerprint(family, request);
  };
  b = LocalAPIKernelSlots(browser, std::move(b));
  b.ImportCookies = [&cookies](const std::string& id, const std::string& content,
                               const std::string& format) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> warnings;
    WRENMOOR_RETURN_IF_ERROR(cookies.ImportCookiesText(id, content, format, &warnings));
    return warnings;
  };
  b.ExportCookies = [&cookies](const std::string& id,
                               const std::string& format) -> base::Result<api::CookieExportResult> {
    WRENMOOR_ASSIGN_OR_RETURN(auto exported, cookies.ExportCookieData(id, format));
    return api::CookieExportResult{.format = format, .source = exported.source, .content = exported.content};
  };
  b.TestProxy = [&proxies, &browser](const std::string& id) { return TestProxy(proxies, browser, id); };
  b.ClearCache = [&browser](const std::string& id) -> base::Result<api::JSONText> {
    WRENMOOR_ASSIGN_OR_RETURN(auto info, browser.ClearProfileCache(id));
    return jsonutil::Encode(info);
  };
  b.ClassifyError = ClassifyLocalAPIError;
  return b;
}

}  // namespace wrenmoor::services::localapi
