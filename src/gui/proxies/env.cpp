/*
 * Forwards the page's proxy operations to one service pointer and turns errors, latencies and byte
 * counts into display text. Each forwarding method first checks that pointer and, when it is null,
 * reports the same "proxy service unavailable" error, so a page without a service gets an ordinary
 * failure. The display helpers prefer the application's hook when it is set and otherwise build a
 * plain form themselves, so those hooks may be left empty. Failed takes its text from ErrorText
 * and passes it to Notify.
 */
#include "gui/proxies/env.h"

#include "base/strings.h"

namespace wrenmoor::gui::proxies {
namespace {

base::Error NoService() { return base::Error::New("proxy service unavailable"); }

}  // namespace

base::Result<std::vector<db::Proxy>> ProxyBackend::ListProxies() {
  if (!service_) return base::Fail(NoService());
  return service_->ListProxies();
}

base::Result<std::map<std::string, std::int64_t>> ProxyBackend::GetProxyProfileCounts() {
  if (!service_) return base::Fail(NoService());
  return service_->GetProxyProfileCounts();
}

base::Result<services::TestProxyResult> ProxyBackend::TestProxy(const std::string& id) {
  if (!service_) return base::Fail(NoService());
  return service_->TestProxy(id);
}

base::Error ProxyBackend::DeleteProxy(const std::string& id) {
  if (!service_) return NoService();
  return service_->DeleteProxy(id);
}

base::Result<db::Proxy> ProxyBackend::CreateProxy(db::Proxy proxy) {
  if (!service_) return base::Fail(NoService());
  return service_->CreateProxy(std::move(proxy));
}

base::Error ProxyBackend::UpdateProxy(db::Proxy proxy) {
  if (!service_) return NoService();
  return service_->UpdateProxy(std::move(proxy));
}

services::ImportProxiesResult ProxyBackend::ImportProxies(const std::string& text) {
  // This result type has its own error list, so a missing service becomes one entry with nothing
  // imported, not a failed Result.
  if (!service_) return {.imported = 0, .errors = {NoService().message()}};
  return service_->ImportProxies(text);
}

base::Result<services::ImportProxiesResult> ProxyBackend::ImportProxiesJSONFile(const std::string& path) {
  if (!service_) return base::Fail(NoService());
  return service_->ImportProxiesJSONFile(path);
}

base::Result<std::string> ProxyBackend::ExportProxiesJSONFile(const std::string& path) {
  if (!service_) return base::Fail(NoService());
  return service_->ExportProxiesJSONFile(path);
}

base::Error ProxyBackend::CopyProxyURI(const std::string& id, const services::ClipboardWrite& write) {
  if (!service_) return NoService();
  return service_->CopyProxyURI(id, write);
}

base::Result<std::int64_t> ProxyBackend::CopyExportedProxyURIs(const services::ClipboardWrite& write) {
  if (!service_) return base::Fail(NoService());
  return service_->CopyExportedProxyURIs(write);
}

std::string PageEnv::ErrorText(const base::Error& err) const {
  if (!err) return "";
  if (runtime_error) return runtime_error(err);
  return err.message();
}

void PageEnv::Failed(const base::Error& err, std::string_view fallback) const {
  if (!err) return;
  const std::string text = ErrorText(err);
  // Text that is only white space gives way to the fallback. The view points into the local text,
  // which lives until Notify has returned.
  Notify("error", base::TrimSpace(text).empty() ? fallback : std::string_view(text));
}

std::string PageEnv::Latency(std::int64_t ms) const {
  if (latency_text) return latency_text(ms);
  // Zero and negative values become a dash: 0 gives "—", 120 gives "120 ms".
  return ms > 0 ? std::to_string(ms) + " ms" : "—";
}

std::string PageEnv::Bytes(std::int64_t n) const {
  if (bytes_text) return bytes_text(n);
  return std::to_string(n) + " B";
}

}  // namespace wrenmoor::gui::proxies
