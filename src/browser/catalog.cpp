#include "browser/catalog.h"

#include "base/sprintf.h"

namespace wrenmoor::browser {

namespace kf = kernelfiles;

KernelCatalog::KernelCatalog(KernelDistributionSettings settings) : settings_(std::move(settings)) {}

HttpClient KernelCatalog::MakeClient(std::chrono::milliseconds timeout, kf::PathPredicate paths) const {
  return HttpClient(HttpClientOptions{timeout, settings_.distribution.host, std::move(paths), settings_.ca_file});
}

base::Result<std::vector<LarkspireDownload>> KernelCatalog::List(const base::CancelToken& ctx,
                                                                 std::span<const std::string> installed) {
  if (auto err = ctx.Err()) return base::Fail(err);
  auto host = kf::HostPlatformFor(settings_.system, settings_.processor);
  if (!host) return std::vector<LarkspireDownload>{};
  std::vector<LarkspireDownload> rows;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    rows = cached_;
    fresh = loaded_ && settings_.now() < expiry_;
  }
  if (!fresh) {
    WRENMOOR_ASSIGN_OR_RETURN(auto loaded, Load(ctx, host->query));
    std::lock_guard lock(mu_);
    cached_ = loaded;
    loaded_ = true;
    expiry_ = settings_.now() + kCatalogCacheTime;
    rows = std::move(loaded);
  }
  return kf::FilterLarkspireKernelCatalog(rows, *host, installed);
}

base::Result<std::vector<LarkspireDownload>> KernelCatalog::Load(const base::CancelToken& ctx,
                                                                 const std::string& query) {
  auto remote = Fetch(ctx, query);
  if (remote) return remote;
  auto embedded = kf::ParseLarkspireKernelCatalog(settings_.distribution.embedded_catalog, settings_.distribution.host);
  if (embedded) return embedded;
  auto unreadable = std::make_shared<LarkspireCatalogUnreadable>();
  unreadable->remote = base::Errorf("读取远程 Larkspire 下载目录：%w", remote.error());
  unreadable->embedded = base::Errorf("读取内置 Larkspire 下载目录：%w", embedded.error());
  const base::Error both = base::Join({unreadable->remote, unreadable->embedded});
  return base::Fail(base::Error::Wrapping(both.message(), both.causes(), std::move(unreadable)));
}

base::Result<std::vector<LarkspireDownload>> KernelCatalog::Fetch(const base::CancelToken& ctx,
                                                                  const std::string& query) {
  const HttpClient client = MakeClient(std::chrono::seconds(5), kf::IsCatalogPath);
  HttpRequest request;
  request.url = "https://" + settings_.distribution.host + std::string(kf::kCatalogPath) + "?system=" + query;
  request.headers.emplace_back("User-Agent", std::string(kf::kUserAgent));
  request.decompress = true;
  const base::Error too_large = base::Error::New("下载目录超过允许大小");
  std::string body;
  auto on_head = [&](const HttpResponse& r) -> base::Error {
    if (r.status != 200) return base::Errorf("HTTP %d", r.status);
    if (r.content_length > static_cast<std::int64_t>(kMaxCatalogBody)) return too_large;
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> base::Error {
    body.append(chunk.substr(0, kMaxCatalogBody + 1 - body.size()));
    if (body.size() > kMaxCatalogBody) return too_large;
    return {};
  };
  WRENMOOR_ASSIGN_OR_RETURN(auto response, client.Do(ctx, request, on_head, on_body));
  auto rows = kf::ParseLarkspireKernelCatalog(body, settings_.distribution.host);
  if (!rows) return base::Fail(rows.error());
  for (auto& row : *rows) row.from_remote = true;
  return rows;
}

}  // namespace wrenmoor::browser
