// The proxy test of one profile. It runs without the kernel lock for as long
// as the network test takes; the profile's proxy is compared before and
// after, and the result is stored by a write guarded on the tested chain,
// so an edit made meanwhile is never overwritten.
#include <optional>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "browser/traffic_identity.h"
#include "chromium/launch.h"
#include "db/proxies.h"
#include "geo/geolite.h"
#include "jsonutil/record.h"
#include "proxy/probe.h"
#include "services/browser_service.h"
#include "services/network_probe.h"
#include "services/profile_launch_check.h"
#include "services/proxy_endpoints.h"
#include "services/proxy_test_result.h"

namespace wrenmoor::services {

namespace {

const base::Error ErrProxyChangedDuringTest = base::Error::New("检测期间代理配置已变更，请重新检测");

bool SameEffectiveEndpoints(const std::optional<chromium::ProxyEndpoint>& a,
                            const std::optional<chromium::ProxyEndpoint>& b) {
  auto hops_a = EffectiveProxyEndpoints(a);
  auto hops_b = EffectiveProxyEndpoints(b);
  return hops_a.has_value() && hops_b.has_value() && *hops_a == *hops_b;
}

// Nil while the profile still uses the proxy it was tested with.
base::Error RequireCurrentProfileProxy(BrowserService& service, const db::Profile& tested,
                                       const std::optional<chromium::ProxyEndpoint>& endpoint) {
  auto current = service.ProfileForActions(tested.id);
  if (!current.has_value()) {
    if (current.error().Is(db::ErrNotFound)) return ErrProxyChangedDuringTest;
    return base::Errorf("重新读取环境代理：%w", current.error());
  }
  if (current->proxy_id != tested.proxy_id) return ErrProxyChangedDuringTest;
  auto now = service.ProfileActionProxy(*current);
  if (!now.has_value() || !SameEffectiveEndpoints(endpoint, *now)) return ErrProxyChangedDuringTest;
  return {};
}

// Stores the outcome on the saved chain of a profile that links one.
base::Error CacheProfileProxyTest(db::DB& database, const db::Profile& profile, const std::vector<db::Proxy>& chain,
                                  std::string_view status, const std::optional<db::ProxyGeo>& location) {
  if (profile.proxy_id.value_or("").empty()) return {};
  auto stored = db::Proxies(database).StoreProfileProxyChainTestResult(profile.id, chain, status, location);
  if (!stored.has_value()) return base::Errorf("保存代理检测结果：%w", stored.error());
  if (!*stored) return ErrProxyChangedDuringTest;
  return {};
}

}  // namespace

base::Result<TestProxyResult> BrowserService::TestProfileProxy(std::string_view profile_id) {
  WRENMOOR_ASSIGN_OR_RETURN(auto profile, ProfileForActions(profile_id));
  WRENMOOR_ASSIGN_OR_RETURN(auto endpoint, ProfileActionProxy(profile));
  const PrimaryEndpoint primary = PrimaryProxyEndpoint(endpoint);
  WRENMOOR_RETURN_IF_ERROR(primary.error);
  if (!primary.configured) {
    auto settings = jsonutil::Decode<chromium::LaunchSettings>(profile.kernel_settings.json);
    if (!settings.has_value()) return base::Fail(settings.error());
    if (LaunchCheckUsesProxyChain(endpoint, *settings)) {
      return base::Fail(base::Error::New("当前代理检测暂不支持代理链，请使用单个代理"));
    }
  }
  if (!primary.endpoint) return base::Fail(base::Error::New("此环境使用直连，没有可检测的代理"));

  WRENMOOR_ASSIGN_OR_RETURN(auto nodes, ProxyNodesFromEndpoint(endpoint));
  std::vector<db::Proxy> chain;
  if (const std::string saved = profile.proxy_id.value_or(""); !saved.empty()) {
    WRENMOOR_ASSIGN_OR_RETURN(chain, db::Proxies(database_).ResolveProxyChain(saved));
  }

  auto tested = TestNodesWithNetworkPolicy(context(), database_, data_dir_, nodes);
  WRENMOOR_RETURN_IF_ERROR(RequireCurrentProfileProxy(*this, profile, endpoint));
  if (tested.has_value() && !browser::CanonicalIPText(tested->IP)) {
    tested = base::Fail(base::Error::New("代理检测未返回有效出口 IP"));
  }
  if (!tested.has_value()) {
    WRENMOOR_RETURN_IF_ERROR(CacheProfileProxyTest(database_, profile, chain, "fail", std::nullopt));
    const base::Error& failure = tested.error();
    if (failure.As<proxy::ProbeError>() != nullptr) return base::Fail(base::Errorf("代理检测失败：%w", failure));
    ProfileLaunchSnapshot shown;
    shown.Profile = profile;
    shown.ProxyEndpoint = endpoint;
    return base::Fail(base::Error::New("代理检测失败：" + SafeProfileLaunchError(failure.message(), &shown)));
  }

  const auto found = geo::LookupIP(data_dir_, tested->IP);
  WRENMOOR_RETURN_IF_ERROR(RequireCurrentProfileProxy(*this, profile, endpoint));
  if (!chain.empty()) {
    db::ProxyGeo location{.IP = tested->IP, .CountryCode = tested->Country};
    if (found) location = ExitLocationOf(*found);
    chain.back().LatencyMs = tested->Latency;
    WRENMOOR_RETURN_IF_ERROR(CacheProfileProxyTest(database_, profile, chain, "ok", location));
  }

  return TestProxyResultOf(*tested, found ? &*found : nullptr);
}

}  // namespace wrenmoor::services
