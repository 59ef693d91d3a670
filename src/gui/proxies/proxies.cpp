#include "gui/proxies/proxies.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/proxies/collator.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxy_form.h"
#include "jsonutil/json.h"
#include "locales/messages.h"
#include "proxy/probe.h"

namespace wrenmoor::gui::proxies {

const ProxyProtocol kProxyProtocols[14] = {
    {"socks5", "SOCKS5", 1080},      {"socks5h", "SOCKS5h", 1080},
    {"socks4", "SOCKS4a", 1080},     {"http", "HTTP", 8080},
    {"https", "HTTPS", 443},         {"hysteria2", "Hysteria2", 443},
    {"vless", "VLESS", 443},         {"vmess", "VMess", 443},
    {"trojan", "Trojan", 443},       {"shadowsocks", "Shadowsocks", 8388},
    {"anytls", "AnyTLS", 443},       {"snell", "Snell", 443},
    {"shadowtls", "ShadowTLS", 443}, {"ssh", "SSH", 22},
};

const ProxyProtocol* FindProxyProtocol(std::string_view value) {
  for (const auto& p : kProxyProtocols) {
    if (p.value == value) return &p;
  }
  return nullptr;
}

namespace {

std::string Lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// The collator of the back-end language with sort keys cached by text, and
// for each listed proxy, by its place in the list, what the search and the
// sort read of it: the search text while its inputs stay the same, and the
// keys of its own fields while the list stays the same.
struct ProxiesPage::SortCache {
  std::unique_ptr<Collator> collator;
  std::unordered_map<std::string, std::string> keys;

  struct Row {
    std::uint64_t epoch = 0;  // of the keys
    std::string id;
    std::uint64_t hay_epoch = 0;  // of the row's search text
    // Collator keys: the name, the name or endpoint, the source, the protocol.
    const std::string* name = nullptr;
    const std::string* label = nullptr;
    const std::string* source = nullptr;
    const std::string* protocol = nullptr;
  };
  std::uint64_t epoch = 1;  // raised by every change of the list and of the language
  std::optional<std::string> hay_language;
  std::vector<Row> rows;
  // The search texts by the rows' places, made on the first search.
  struct Hay {
    std::optional<ProxyTestResult> remembered;
    std::string text;
  };
  std::vector<Hay> hays;

  // The row of `p`, at `index` in the list (the rows are as many as the
  // proxies); a row that held another proxy starts again.
  Row& RowOf(std::size_t index, const db::Proxy& p) {
    Row& row = rows[index];
    if (row.id != p.ID) {
      row.id = p.ID;
      row.epoch = row.hay_epoch = 0;
    }
    return row;
  }

  void Collate(bool english) {
    if (collator && collator->english() == english) return;
    collator = std::make_unique<Collator>(english ? "en" : "zh");
    keys.clear();
    ++epoch;
  }

  const std::string& Key(const std::string& text) {
    auto it = keys.find(text);
    if (it != keys.end()) return it->second;
    return keys.emplace(text, collator->SortKey(text)).first->second;
  }

  // The row with its keys made in this list (each when first asked for).
  Row& Keys(Row& row) {
    if (row.epoch != epoch) {
      row.epoch = epoch;
      row.name = row.label = row.source = row.protocol = nullptr;
    }
    return row;
  }
  // The key kept in `cached`, made from the text `make` gives.
  template <class Make>
  const std::string* Key(const std::string*& cached, Make&& make) {
    if (!cached) cached = &Key(make());
    return cached;
  }
};

bool ProxyImportState::Empty() const { return base::TrimSpace(format == "json" ? path : text).empty(); }

std::set<std::string> ProxyLibraryDependents(const std::vector<db::Proxy>& proxies, const std::set<std::string>& ids) {
  std::unordered_map<std::string, std::vector<const std::string*>> users;
  for (const auto& p : proxies) {
    if (!p.UpstreamProxyID.empty()) users[p.UpstreamProxyID].push_back(&p.ID);
  }
  std::set<std::string> seen;
  std::vector<std::string> stack(ids.begin(), ids.end());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    auto it = users.find(id);
    if (it == users.end()) continue;
    for (const std::string* user : it->second) {
      if (!seen.contains(*user)) stack.push_back(*user);
    }
  }
  return seen;
}

std::string ProxyLibrarySource(const db::Proxy& p) {
  if (p.Source != "subscription") return locales::ProxiesSourceManual();
  std::string text = locales::ProxiesSourceSubscription();
  if (!p.SubscriptionName.empty()) text += " · " + p.SubscriptionName;
  if (p.SubscriptionMissing) text += " · " + locales::SubscriptionsMissing();
  return text;
}

std::string ProxyLibraryError(const base::Error& err, std::string_view unreachable) {
  if (!err) return std::string(unreachable);
  if (const auto* probe = err.As<proxy::ProbeError>()) {
    return base::Sprintf("代理检测（%v）：%v", probe->stage(), probe->reason());
  }
  std::string text = err.message();
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    auto parsed = jsonutil::Parse(std::string_view(text).substr(open, close - open + 1));
    if (parsed && parsed->is_object()) {
      auto m = parsed->find("message");
      if (m != parsed->end() && m->is_string() && !m->get<std::string>().empty()) text = m->get<std::string>();
    }
  }
  const std::string lower = Lower(text);
  struct Row {
    std::string_view needle, label;
  };
  static constexpr Row kTable[] = {
      {"timeout", "timeout"}, {"timed out", "timeout"}, {"connection refused", "refused"},
      {"no such host", ""},   {"unknown host", ""},     {"no route", ""},
  };
  for (const auto& row : kTable) {
    if (lower.find(row.needle) != std::string::npos) return std::string(row.label.empty() ? unreachable : row.label);
  }
  if (!unreachable.empty() && lower.find(Lower(unreachable)) != std::string::npos) return std::string(unreachable);
  for (std::string_view needle : {"auth", "credentials", "407"}) {
    if (lower.find(needle) != std::string::npos) return "auth failed";
  }
  // At most 40 characters (code points), else 40 and an ellipsis.
  std::size_t count = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == 40) {
      cut = i;
      break;
    }
    ++count;
  }
  if (cut == 0) return text;
  return text.substr(0, cut) + "…";
}

bool ConnectionChanged(const db::Proxy& a, const db::Proxy& b) {
  return a.Protocol != b.Protocol || a.Host != b.Host || a.Port != b.Port || a.Username != b.Username ||
         a.Password != b.Password || a.ConfigJSON != b.ConfigJSON || a.UpstreamProxyID != b.UpstreamProxyID ||
         a.SubscriptionMissing != b.SubscriptionMissing;
}

ProxiesPage::ProxiesPage(PageEnv env) : env_(std::move(env)), cache_(std::make_unique<SortCache>()) {}

ProxiesPage::~ProxiesPage() = default;

void ProxiesPage::FirstDraw() {
  if (!loaded && !loading) Load(false);
}

void ProxiesPage::Load(bool refresh) {
  if (fetching) {
    reload_pending = true;
    return;
  }
  if (!env_.proxy || !env_.jobs) return;
  fetching = true;
  loading = !loaded;
  refreshing = refresh;
  const std::uint64_t started = revision;
  ProxyBackend* backend = env_.proxy;
  env_.jobs->Start([this, backend, started]() -> std::function<void()> {
    using Data = std::pair<std::vector<db::Proxy>, std::map<std::string, std::int64_t>>;
    base::Result<Data> data = [&]() -> base::Result<Data> {
      auto list = backend->ListProxies();
      if (!list) return base::Fail(list.error());
      auto counts = backend->GetProxyProfileCounts();
      if (!counts) return base::Fail(counts.error());
      return Data{std::move(*list), std::move(*counts)};
    }();
    return [this, started, data = std::move(data)]() mutable { ApplyLoad(started, std::move(data)); };
  });
}

void ProxiesPage::ApplyLoad(std::uint64_t started,
                            base::Result<std::pair<std::vector<db::Proxy>, std::map<std::string, std::int64_t>>> data) {
  const bool refresh = refreshing;
  loading = refreshing = fetching = false;
  if (!data) {
    loaded = true;
    err = env_.ErrorText(data.error());
    env_.Failed(data.error(), locales::ProxiesFailedToLoadProxies());
  } else if (revision == started) {
    loaded = true;
    err.clear();
    auto& [fresh, fresh_counts] = *data;
    std::unordered_map<std::string, const db::Proxy*> old;
    for (const auto& p : proxies) old.emplace(p.ID, &p);
    std::set<std::string> changed, present;
    for (const auto& p : fresh) {
      present.insert(p.ID);
      auto it = old.find(p.ID);
      if (it != old.end() && ConnectionChanged(*it->second, p)) changed.insert(p.ID);
    }
    std::set<std::string> stale = ProxyLibraryDependents(proxies, changed);
    stale.merge(ProxyLibraryDependents(fresh, changed));
    for (const auto& p : proxies) {
      if (!present.contains(p.ID)) {
        stale.insert(p.ID);
        selected.erase(p.ID);
      }
    }
    Invalidate(stale);
    proxies = std::move(fresh);
    counts = std::move(fresh_counts);
    ++cache_->epoch;
    for (const auto& p : proxies) {
      if (requests.contains(p.ID)) continue;
      ProxyLibraryTest& t = tests[p.ID];
      if (p.LastStatus == "ok" || p.LastStatus == "fail") {
        t.state = p.LastStatus;
      } else {
        t = {"idle", ""};
      }
    }
    if (refresh) env_.Notify("success", locales::ProxiesProxiesRefreshed());
  } else {
    reload_pending = true;
  }
  if (reload_pending) {
    reload_pending = false;
    Load(false);
  }
}

void ProxiesPage::Invalidate(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  for (const auto& id : ids) {
    requests.erase(id);
    tests.erase(id);
  }
  ++cache_->epoch;
  if (!env_.set_prefs) return;
  env_.set_prefs([&ids](Prefs& prefs) {
    if (prefs.proxy_tests.empty()) return;
    auto copy = prefs.proxy_tests;
    for (const auto& id : ids) copy.erase(id);
    prefs.proxy_tests = std::move(copy);
  });
}

void ProxiesPage::Saved(const db::Proxy& proxy) {
  ++revision;
  for (const auto& listed : proxies) {
    if (listed.ID == proxy.ID && ConnectionChanged(listed, proxy)) {
      Invalidate(ProxyLibraryDependents(proxies, {proxy.ID}));
      break;
    }
  }
  Load(false);
}

const ProxyLibraryTest* ProxiesPage::TestOf(const db::Proxy& p) const {
  auto it = tests.find(p.ID);
  return it == tests.end() ? nullptr : &it->second;
}

std::string_view ProxiesPage::StatusOf(const db::Proxy& p, const ProxyLibraryTest* t) {
  if (p.SubscriptionMissing) return "fail";
  if (t && !t->state.empty() && t->state != "idle") return t->state;
  return p.LastStatus.empty() ? "idle" : std::string_view(p.LastStatus);
}

const ProxyTestResult* ProxiesPage::RememberedOf(const db::Proxy& p, const ProxyLibraryTest* t) const {
  if (t && t->state == "idle") return nullptr;
  if (!env_.prefs) return nullptr;
  const auto& map = env_.prefs().proxy_tests;
  auto found = map.find(p.ID);
  return found == map.end() ? nullptr : &found->second;
}

std::int64_t ProxiesPage::LatencyOf(const db::Proxy& p, const ProxyLibraryTest* t) const {
  if (StatusOf(p, t) == "fail") return 0;
  if (t && t->state == "idle") return p.LatencyMs;
  const ProxyTestResult* r = RememberedOf(p, t);
  if (r && r->latency > 0) return r->latency;
  return p.LatencyMs;
}

std::string ProxiesPage::Status(const db::Proxy& p) const { return std::string(StatusOf(p, TestOf(p))); }

const ProxyTestResult* ProxiesPage::Remembered(const db::Proxy& p) const { return RememberedOf(p, TestOf(p)); }

std::int64_t ProxiesPage::Latency(const db::Proxy& p) const { return LatencyOf(p, TestOf(p)); }

const std::string& ProxiesPage::Haystack(std::size_t index, const db::Proxy& p) {
  SortCache::Row& row = cache_->RowOf(index, p);
  cache_->hays.resize(cache_->rows.size());
  SortCache::Hay& hay = cache_->hays[index];
  const ProxyTestResult* r = Remembered(p);
  const bool same_remembered = r ? (hay.remembered && *hay.remembered == *r) : !hay.remembered;
  if (row.hay_epoch == cache_->epoch && same_remembered) return hay.text;
  const GeoInfo g = ProxyGeo(&p, r);
  const std::string parts[] = {
      p.Name,         p.Protocol,    ProxyLibrarySource(p), p.Host,   p.Username, std::to_string(p.Port),
      g.IP,           g.CountryCode, g.CountryName,         g.Region, g.City,     g.TimeZone,
      g.Coordinates()};
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty() || &part != &parts[0]) joined += ' ';
    joined += part;
  }
  hay.text = Lower(joined);
  row.hay_epoch = cache_->epoch;
  hay.remembered = r ? std::optional<ProxyTestResult>(*r) : std::nullopt;
  return hay.text;
}

std::vector<const db::Proxy*> ProxiesPage::Filtered() {
  const std::string needle = Lower(base::TrimSpace(search));
  std::vector<const db::Proxy*> out;
  out.reserve(proxies.size());
  cache_->rows.resize(proxies.size());
  if (cache_->hays.size() > proxies.size()) cache_->hays.resize(proxies.size());
  // The search text holds translated words (the source), so a language switch makes it stale.
  if (const std::string language = env_.Language(); cache_->hay_language != language) {
    cache_->hay_language = language;
    ++cache_->epoch;
  }
  for (std::size_t index = 0; index < proxies.size(); ++index) {
    const db::Proxy& p = proxies[index];
    if (protocol != "all" && p.Protocol != protocol) continue;
    if (source == "manual") {
      if (p.Source == "subscription") continue;
    } else if (source == "subscription") {
      if (p.Source != "subscription") continue;
    } else if (source.starts_with("subscription:")) {
      if (p.Source != "subscription" ||
          "subscription:" + FirstNonEmpty({p.SubscriptionID, p.SubscriptionName}) != source)
        continue;
    }
    if (!needle.empty() && Haystack(index, p).find(needle) == std::string::npos) continue;
    out.push_back(&p);
  }
  if (sort_key.empty()) return out;

  cache_->Collate(env_.Language() == "en");
  // Trimmed only here: the rows and the items below point into the key map.
  if (cache_->keys.size() > 200000) {
    cache_->keys.clear();
    ++cache_->epoch;
  }
  struct Item {
    const db::Proxy* p;
    std::int64_t number = 0;
    const std::string* key = nullptr;
    bool missing = false;
    const std::string* name = nullptr;
  };
  std::vector<Item> items;
  items.reserve(out.size());
  const std::string& key = sort_key;
  const bool numeric = key == "latency" || key == "traffic" || key == "profiles";
  for (const db::Proxy* p : out) {
    Item item{p};
    SortCache::Row& row = cache_->Keys(cache_->RowOf(static_cast<std::size_t>(p - proxies.data()), *p));
    item.name = cache_->Key(row.name, [p] { return p->Name; });
    if (key == "latency") {
      item.number = LatencyOf(*p, TestOf(*p));
      item.missing = item.number < 1;
    } else if (key == "traffic") {
      item.number = p->TrafficRx + p->TrafficTx;
    } else if (key == "profiles") {
      auto it = counts.find(p->ID);
      item.number = it == counts.end() ? 0 : it->second;
    } else if (key == "name") {
      item.key = cache_->Key(row.label, [p] {
        return FirstNonEmpty({p->Name, FormatProxyEndpoint(p->Host, p->Port)});
      });
    } else if (key == "source") {
      item.key = cache_->Key(row.source, [p] { return p->Source + " · " + p->SubscriptionName; });
    } else if (key == "protocol") {
      item.key = cache_->Key(row.protocol, [p] { return p->Protocol; });
    } else {
      std::string text;
      if (key == "ip") {
        const ProxyTestResult* r = Remembered(*p);
        text = FirstNonEmpty({r ? std::string_view(r->ip) : std::string_view(), p->GeoIP});
        item.missing = text.empty();
      } else {
        text = Status(*p);
      }
      item.key = &cache_->Key(text);
    }
    items.push_back(item);
  }
  auto compare_keys = [](const std::string& a, const std::string& b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  };
  const bool desc = sort_desc;
  const bool missing_last = key == "latency" || key == "ip";
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (missing_last && a.missing != b.missing) return b.missing;
    int c = 0;
    if (numeric) {
      c = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    } else if (!(missing_last && a.missing)) {
      c = compare_keys(*a.key, *b.key);
    }
    if (desc) c = -c;
    if (c != 0) return c < 0;
    return compare_keys(*a.name, *b.name) < 0;
  });
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i].p;
  return out;
}

std::vector<std::string> ProxiesPage::SelectedIDs() const {
  std::vector<std::string> ids;
  for (const auto& p : proxies) {
    if (selected.contains(p.ID)) ids.push_back(p.ID);
  }
  return ids;
}

void ProxiesPage::Toggle(const std::string& id) {
  if (!selected.erase(id)) selected.insert(id);
}

void ProxiesPage::SyncScope() {
  jsonutil::Json signature = jsonutil::Json::array({search, protocol, source});
  std::string text = jsonutil::Compact(signature);
  if (text == scope) return;
  scope = std::move(text);
  page = 1;
  selected.clear();
}

void ProxiesPage::SyncSort(const std::string& key, bool descending) {
  if (key == sort_key && descending == sort_desc) return;
  if (key == "traffic" && sort_key != "traffic") descending = true;
  sort_key = key;
  sort_desc = descending;
  page = 1;
}

std::vector<std::pair<std::string, std::string>> ProxiesPage::ProtocolOptions() const {
  std::set<std::string> seen;
  for (const auto& p : proxies) seen.insert(p.Protocol);
  std::vector<std::pair<std::string, std::string>> options{{"all", locales::SubscriptionsAllProtocols()}};
  for (const auto& value : seen) {
    const ProxyProtocol* row = FindProxyProtocol(value);
    options.emplace_back(value, row ? std::string(row->label) : base::ToUpper(value));
  }
  return options;
}

std::vector<std::pair<std::string, std::string>> ProxiesPage::SourceOptions() const {
  std::vector<std::pair<std::string, std::string>> options{{"all", locales::ProxiesAllSources()},
                                                           {"manual", locales::ProxiesSourceManual()},
                                                           {"subscription", locales::ProxiesSourceSubscription()}};
  std::set<std::string> seen;
  for (const auto& p : proxies) {
    if (p.Source != "subscription") continue;
    std::string value = "subscription:" + FirstNonEmpty({p.SubscriptionID, p.SubscriptionName});
    if (!seen.insert(value).second) continue;
    options.emplace_back(std::move(value), locales::ProxiesSourceSubscription() + " · " + p.SubscriptionName);
  }
  return options;
}

void ProxiesPage::ClearFilters() {
  search.clear();
  protocol = "all";
  source = "all";
}

void ProxiesPage::Test(const db::Proxy& proxy, TestDone done) {
  const std::string id = proxy.ID;
  if (requests.contains(id)) {
    done(false, false, "");
    return;
  }
  const std::uint64_t mine = ++serial;
  requests[id] = mine;
  tests[id] = {"testing", ""};
  if (!env_.proxy || !env_.jobs) {
    requests.erase(id);
    tests[id] = {"fail", locales::ProxiesUnreachable()};
    done(false, true, tests[id].err);
    return;
  }
  ProxyBackend* backend = env_.proxy;
  env_.jobs->Start([this, backend, id, mine, done = std::move(done)]() mutable -> std::function<void()> {
    auto result = backend->TestProxy(id);
    return [this, id, mine, done = std::move(done), result = std::move(result)]() mutable {
      auto it = requests.find(id);
      if (it == requests.end() || it->second != mine) {
        done(false, false, "");
        return;
      }
      requests.erase(it);
      ++revision;
      ++cache_->epoch;
      if (!result) {
        const std::string label = ProxyLibraryError(result.error(), locales::ProxiesUnreachable());
        tests[id] = {"fail", label};
        for (auto& p : proxies) {
          if (p.ID == id) p.LastStatus = "fail";
        }
        done(false, true, label);
        return;
      }
      tests[id] = {"ok", ""};
      const ProxyTestResult remembered = TestResultOf(*result, env_.now().unix_millis());
      if (env_.set_prefs) {
        env_.set_prefs([&](Prefs& prefs) {
          auto copy = prefs.proxy_tests;
          copy[id] = remembered;
          prefs.proxy_tests = std::move(copy);
        });
      }
      for (auto& p : proxies) {
        if (p.ID != id) continue;
        p.LastStatus = "ok";
        p.LatencyMs = result->latency_ms;
        p.GeoIP = result->ip;
        p.GeoCountryCode = result->country;
        p.GeoCountryName = result->country_name;
        p.GeoRegion = result->region;
        p.GeoCity = result->city;
        p.GeoTimeZone = result->time_zone;
        p.GeoLatitude = result->latitude.value_or(0);
        p.GeoLongitude = result->longitude.value_or(0);
      }
      done(true, true, env_.Latency(result->latency_ms));
    };
  });
}

void ProxiesPage::TestOne(const db::Proxy& proxy) {
  const std::string name = ProxyDisplayName(proxy);
  Test(proxy, [this, name](bool ok, bool finished, const std::string& text) {
    if (!finished) return;
    if (ok) {
      env_.Notify("success", name + ": OK (" + text + ")");
    } else {
      env_.Notify("error", name + ": " + env_.Translate(text));
    }
  });
}

struct ProxiesPage::Batch {
  std::vector<db::Proxy> list;
  std::size_t next = 0;
  int successes = 0;
  int failures = 0;
  std::string toast;
};

void ProxiesPage::TestMany(std::vector<db::Proxy> list, bool all) {
  if (testing || list.empty()) return;
  testing = true;
  test_all = all;
  test_done = 0;
  test_total = static_cast<int>(list.size());
  auto batch = std::make_shared<Batch>();
  batch->list = std::move(list);
  batch->toast = env_.Notify("loading", locales::ProxiesTesting(test_total));
  const std::size_t pumps = std::min<std::size_t>(batch->list.size(), 5);
  for (std::size_t i = 0; i < pumps; ++i) Step(batch);
}

void ProxiesPage::Step(const std::shared_ptr<Batch>& batch) {
  if (batch->next >= batch->list.size()) return;
  const db::Proxy proxy = batch->list[batch->next++];
  Test(proxy, [this, batch](bool ok, bool finished, const std::string&) {
    if (finished) ++(ok ? batch->successes : batch->failures);
    ++test_done;
    if (test_done >= test_total) {
      testing = false;
      env_.Dismiss(batch->toast);
      env_.Notify("success", locales::ProxiesTestComplete(batch->successes, batch->failures));
      return;
    }
    Step(batch);
  });
}

void ProxiesPage::Remove(std::vector<std::string> ids) {
  if (deleting || ids.empty()) return;
  if (!env_.proxy || !env_.jobs) return;
  deleting = true;
  delete_open = false;
  batch_delete = false;
  const std::string toast = env_.Notify("loading", locales::ProxiesDeleting(static_cast<std::int64_t>(ids.size())));
  ProxyBackend* backend = env_.proxy;
  env_.jobs->Start([this, backend, ids = std::move(ids), toast]() mutable -> std::function<void()> {
    std::vector<std::string> deleted;
    base::Error last;
    for (const auto& id : ids) {
      if (base::Error e = backend->DeleteProxy(id)) {
        last = e;
      } else {
        deleted.push_back(id);
      }
    }
    return [this, ids = std::move(ids), deleted = std::move(deleted), last, toast] {
      env_.Dismiss(toast);
      deleting = false;
      ++revision;
      std::string name = "Proxy";
      if (ids.size() == 1) {
        for (const auto& p : proxies) {
          if (p.ID == ids.front()) name = p.Name;
        }
      }
      const std::set<std::string> gone(deleted.begin(), deleted.end());
      for (const auto& id : gone) selected.erase(id);
      Invalidate(gone);
      std::erase_if(proxies, [&](const db::Proxy& p) { return gone.contains(p.ID); });
      ++cache_->epoch;
      if (ids.size() > 1) selected.clear();
      if (!deleted.empty()) {
        env_.Notify("success", ids.size() == 1 ? locales::ItemDeleted(name)
                                               : locales::ProxiesDeleted(static_cast<std::int64_t>(deleted.size())));
      }
      if (last) {
        if (ids.size() == 1) {
          env_.Failed(last, locales::ProxiesFailedToDelete());
        } else {
          env_.Notify("error",
                      locales::ProxiesDeleteFailedCount(static_cast<std::int64_t>(ids.size() - deleted.size())));
        }
      }
    };
  });
}

void ProxiesPage::Create() {
  if (!editor_) return;
  editor_->Reset(nullptr, proxies, [this](const db::Proxy& p) { Saved(p); });
  editor_->proxy.ID.clear();
  editor_->proxy.Source = "manual";
}

void ProxiesPage::Edit(const db::Proxy& proxy) {
  if (!editor_) return;
  editor_->Reset(&proxy, proxies, [this](const db::Proxy& p) { Saved(p); });
  editor_->edit = true;
  if (proxy.Source == "subscription") {
    editor_->tab = "upstream";
    editor_->focus = "upstream";
  }
}

}  // namespace wrenmoor::gui::proxies
