// Import and export of saved proxies as share links and as a JSON document
// that keeps upstream relations, and copies of share links to the clipboard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "appevents/events.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/proxies.h"
#include "jsonutil/record.h"
#include "proxy/bulk.h"
#include "proxy/links.h"
#include "proxy/runtime.h"
#include "services/proxy_service.h"

namespace wrenmoor::services {

const base::Error ErrClipboardUnavailable = base::Error::New("当前环境无法访问系统剪贴板");

namespace {

constexpr std::size_t kMaxImportFileBytes = std::size_t{10} << 20;

const base::Error ErrClipboardWriteFailed = base::Error::New("写入系统剪贴板失败，请重试");
const base::Error ErrShareLinkUnavailable = base::Error::New("读取代理分享链接失败，请刷新代理列表后重试");
const base::Error ErrImportFileRefused = base::Error::New("导入文件必须是不超过 10 MiB 的普通文件");
const base::Error ErrExportTargetRefused = base::Error::New("导出目标必须是普通文件");

// One element of the proxy JSON document.
struct ProxyJSONItem {
  std::string id;
  std::string name;
  std::string protocol;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string config_json;
  std::string upstream_proxy_id;
};
constexpr auto JsonFields(jsonutil::Tag<ProxyJSONItem>) {
  using I = ProxyJSONItem;
  using jsonutil::Field;
  return std::tuple{Field("id", &I::id, jsonutil::kOmitEmpty),
                    Field("name", &I::name),
                    Field("protocol", &I::protocol),
                    Field("host", &I::host),
                    Field("port", &I::port),
                    Field("username", &I::username),
                    Field("password", &I::password),
                    Field("config_json", &I::config_json),
                    Field("upstream_proxy_id", &I::upstream_proxy_id, jsonutil::kOmitEmpty)};
}

db::Proxy ProxyOfFields(std::string name, std::string protocol, std::string host, std::int64_t port,
                        std::string username, std::string password, std::string config_json) {
  db::Proxy p;
  p.Name = std::move(name);
  p.Protocol = std::move(protocol);
  p.Host = std::move(host);
  p.Port = port;
  p.Username = std::move(username);
  p.Password = std::move(password);
  p.ConfigJSON = std::move(config_json);
  return p;
}

std::string NumberedName(std::string_view name, std::size_t number) {
  std::string trimmed(base::TrimSpace(name));
  return trimmed.empty() ? base::Sprintf("Proxy %d", number) : trimmed;
}

// The native writer: the clipboard hook the desktop shell installed.
base::Error WriteNativeClipboardText(std::string_view text) {
  auto writer = appevents::ClipboardWriter();
  if (!writer) return ErrClipboardUnavailable;
  return writer(text) ? base::Error() : ErrClipboardWriteFailed;
}

base::Error WriteClipboardSafely(std::string_view text, const ClipboardWrite& write) {
  if (!write) return ErrClipboardUnavailable;
  auto err = write(text);
  if (!err) return {};
  if (err.Is(ErrClipboardUnavailable)) return ErrClipboardUnavailable;
  return ErrClipboardWriteFailed;
}

// The content of a regular file of at most kMaxImportFileBytes; anything
// else (a FIFO, a device, a directory, a larger file) is refused without
// blocking on it.
base::Result<std::string> ReadImportFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImportFileBytes) {
    return base::Fail(ErrImportFileRefused);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxImportFileBytes) return base::Fail(ErrImportFileRefused);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ImportProxiesResult ProxyService::ImportProxies(std::string_view text) {
  proxy::BulkResult parsed = proxy::ParseBulk(text);
  ImportProxiesResult result{.errors = std::move(parsed.errors)};
  db::Proxies store(db_);
  for (std::size_t i = 0; i < parsed.proxies.size(); ++i) {
    const proxy::ParsedProxy& entry = parsed.proxies[i];
    const std::size_t number = i + 1;
    db::Proxy p = ProxyOfFields(entry.Name.empty() ? base::Sprintf("Proxy %d", number) : entry.Name, entry.Protocol,
                                entry.Host, entry.Port, entry.Username, entry.Password, entry.ConfigJSON);
    if (auto err = proxy::ValidateConfiguration(NodeOfProxy(p))) {
      result.errors.push_back(base::Sprintf("item %d: %v", number, err));
      continue;
    }
    if (auto err = store.CreateProxy(p)) {
      result.errors.push_back(base::Sprintf("%s:%d — %v", p.Host, p.Port, err));
      continue;
    }
    ++result.imported;
  }
  if (result.imported > 0) appevents::Emit(appevents::kProxiesChanged);
  return result;
}

base::Result<ImportProxiesResult> ProxyService::ImportProxiesJSON(std::string_view text) {
  std::vector<ProxyJSONItem> items;
  if (auto err = jsonutil::DecodeInto(text, items, {.case_insensitive = true})) {
    return base::Fail(base::Errorf("parse json: %w", err));
  }
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id.empty()) continue;
    if (!index_of.emplace(items[i].id, i).second) return base::Fail(base::Error::New("导入 JSON 包含重复代理 ID"));
  }

  ImportProxiesResult result;
  db::Proxies store(db_);
  std::vector<bool> done(items.size(), false);
  std::vector<std::string> made(items.size());  // the id of the row made for each item
  // The items still to do, in array order; each pass walks only these.
  std::vector<std::size_t> pending(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) pending[i] = i;

  auto import_item = [&](std::size_t i, std::string upstream) {
    ProxyJSONItem& item = items[i];
    const std::size_t number = i + 1;
    std::string protocol = base::ToLower(base::TrimSpace(item.protocol));
    if (protocol.empty()) protocol = "socks5";
    const std::string host(base::TrimSpace(item.host));
    if (auto err = proxy::ValidateProxy(protocol, host, item.port)) {
      result.errors.push_back(base::Sprintf("item %d: %v", number, err));
      return;
    }
    db::Proxy p = ProxyOfFields(NumberedName(item.name, number), protocol, host, item.port, item.username,
                                item.password, item.config_json);
    p.UpstreamProxyID = std::move(upstream);
    if (auto err = proxy::ValidateConfiguration(NodeOfProxy(p))) {
      result.errors.push_back(base::Sprintf("item %d: %v", number, err));
      return;
    }
    if (auto err = store.CreateProxy(p)) {
      result.errors.push_back(base::Sprintf("item %d: %v", number, err));
      return;
    }
    ++result.imported;
    made[i] = p.ID;
  };

  // The array position of the item each item names as upstream, if any.
  std::vector<std::optional<std::size_t>> upstream_item(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].upstream_proxy_id.empty()) continue;
    if (auto ref = index_of.find(items[i].upstream_proxy_id); ref != index_of.end()) upstream_item[i] = ref->second;
  }
  while (!pending.empty()) {
    std::vector<std::size_t> waiting;
    for (std::size_t i : pending) {
      std::string upstream = items[i].upstream_proxy_id;
      if (const auto ref = upstream_item[i]) {
        if (!done[*ref]) {
          waiting.push_back(i);
          continue;
        }
        if (made[*ref].empty()) {
          done[i] = true;
          result.errors.push_back(base::Sprintf("item %d: 前置代理导入失败", i + 1));
          continue;
        }
        upstream = made[*ref];
      }
      done[i] = true;
      import_item(i, std::move(upstream));
    }
    if (waiting.size() == pending.size()) {
      for (std::size_t i : waiting) result.errors.push_back(base::Sprintf("item %d: 前置代理不能形成循环", i + 1));
      break;
    }
    pending = std::move(waiting);
  }
  if (result.imported > 0) appevents::Emit(appevents::kProxiesChanged);
  return result;
}

base::Result<ImportProxiesResult> ProxyService::ImportProxiesJSONFile(const std::string& path) {
  auto content = ReadImportFile(path);
  if (!content) return base::Fail(base::Errorf("读取 JSON 文件：%w", content.error()));
  return ImportProxiesJSON(*content);
}

base::Result<std::string> ProxyService::ExportProxies() {
  auto proxies = ListProxies();
  if (!proxies) return base::Fail(proxies.error());
  std::vector<std::string> links;
  links.reserve(proxies->size());
  for (const auto& p : *proxies) links.push_back(proxy::ShareURI(NodeOfProxy(p)));
  return base::Join(links, "\n");
}

base::Result<std::string> ProxyService::ExportProxiesJSON() {
  auto proxies = ListProxies();
  if (!proxies) return base::Fail(proxies.error());
  std::vector<ProxyJSONItem> items;
  items.reserve(proxies->size());
  for (const auto& p : *proxies) {
    items.push_back({.id = p.ID,
                     .name = p.Name,
                     .protocol = p.Protocol,
                     .host = p.Host,
                     .port = p.Port,
                     .username = p.Username,
                     .password = p.Password,
                     .config_json = p.ConfigJSON,
                     .upstream_proxy_id = p.UpstreamProxyID});
  }
  auto compact = jsonutil::EncodeChecked(items);
  if (!compact) return base::Fail(compact.error());
  std::string indented = jsonutil::IndentCompact(*compact);
  if (indented.ends_with('\n')) indented.pop_back();
  return indented;
}

base::Result<std::string> ProxyService::ExportProxiesJSONFile(const std::string& path) {
  auto document = ExportProxiesJSON();
  if (!document) return base::Fail(document.error());
  // The document holds passwords: a new private file replaces the target
  // in one step, and only a regular file is ever replaced.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("write json file: %w", ErrExportTargetRefused));
  } else if (errno != ENOENT) {
    return base::Fail(base::Errorf("write json file: %w", base::PathError("lstat", path, errno)));
  }
  base::AtomicWriteOptions private_file;
  private_file.mode = 0600;
  if (auto err = base::WriteFileAtomic(path, *document, private_file)) {
    return base::Fail(base::Errorf("write json file: %w", err));
  }
  return path;
}

base::Error ProxyService::CopyProxyURI(std::string_view id) { return CopyProxyURI(id, WriteNativeClipboardText); }

base::Error ProxyService::CopyProxyURI(std::string_view id, const ClipboardWrite& write) {
  auto link = GetProxyURI(id);
  if (!link) return link.error().Is(db::ErrNotFound) ? db::ErrNotFound : ErrShareLinkUnavailable;
  return WriteClipboardSafely(*link, write);
}

base::Result<std::int64_t> ProxyService::CopyExportedProxyURIs() {
  return CopyExportedProxyURIs(WriteNativeClipboardText);
}

base::Result<std::int64_t> ProxyService::CopyExportedProxyURIs(const ClipboardWrite& write) {
  auto proxies = ListProxies();
  if (!proxies) return base::Fail(ErrShareLinkUnavailable);
  if (proxies->empty()) return std::int64_t{0};
  std::vector<std::string> links;
  links.reserve(proxies->size());
  for (const auto& p : *proxies) links.push_back(proxy::ShareURI(NodeOfProxy(p)));
  if (auto err = WriteClipboardSafely(base::Join(links, "\n"), write)) return base::Fail(err);
  return static_cast<std::int64_t>(links.size());
}

}  // namespace wrenmoor::services
