// The kernel catalog: the installable kernel versions of this host, from
// the distribution service's list (preferred) or the embedded catalog,
// cached for five minutes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "browser/http_client.h"
#include "browser/kernelfiles/catalog_rows.h"

namespace wrenmoor::browser {

using kernelfiles::LarkspireDownload;

// Where kernels come from and how they are reached.
struct KernelDistributionSettings {
  kernelfiles::Distribution distribution = kernelfiles::DefaultDistribution();
  std::string ca_file;  // trusted CAs for the distribution host; empty: the system's
  std::string system{kernelfiles::HostSystem()};
  std::string processor{kernelfiles::HostProcessor()};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Carried by a listing that could read neither the service's list nor the
// embedded catalog: why each one failed.
struct LarkspireCatalogUnreadable : base::ErrorDetail {
  base::Error remote;
  base::Error embedded;
};

inline constexpr std::chrono::minutes kCatalogCacheTime{5};
inline constexpr std::size_t kMaxCatalogBody = 2u << 20;

class KernelCatalog {
 public:
  explicit KernelCatalog(KernelDistributionSettings settings);

  // This host's rows, newest first, with `installed` set.
  base::Result<std::vector<LarkspireDownload>> List(const base::CancelToken& ctx,
                                                    std::span<const std::string> installed);

  // A client whose redirects stay on the distribution host and on paths
  // accepted by `paths`.
  HttpClient MakeClient(std::chrono::milliseconds timeout, kernelfiles::PathPredicate paths) const;

  const KernelDistributionSettings& settings() const { return settings_; }

 private:
  base::Result<std::vector<LarkspireDownload>> Load(const base::CancelToken& ctx, const std::string& query);
  base::Result<std::vector<LarkspireDownload>> Fetch(const base::CancelToken& ctx, const std::string& query);

  KernelDistributionSettings settings_;
  std::mutex mu_;
  std::vector<LarkspireDownload> cached_;
  std::chrono::steady_clock::time_point expiry_{};
  bool loaded_ = false;
};

}  // namespace wrenmoor::browser
