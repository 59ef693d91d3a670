#include "db/groups.h"

#include <map>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "db/group.h"
#include "db/proxy_store.h"

namespace wrenmoor::db {
namespace {

constexpr std::string_view kPresetsKey = "groups:builtin-presets:v1";
constexpr std::string_view kEcommercePresetsKey = "groups:builtin-ecommerce-presets:v1";
constexpr std::string_view kBrandColorsKey = "groups:builtin-brand-colors:v1";

constexpr BuiltinGroupPreset kPresets[] = {
    {"ChatGPT", "chatgpt", "#000000"},     {"Claude", "claude", "#D97757"},
    {"Facebook", "facebook", "#0866FF"},   {"Amazon", "amazon", "#FF9900"},
    {"Instagram", "instagram", "#E4405F"}, {"TikTok", "tiktok", "#000000"},
    {"YouTube", "youtube", "#FF0033"},     {"X", "x", "#000000"},
    {"Google", "google", "#4285F4"},       {"Telegram", "telegram", "#26A5E4"},
};

constexpr BuiltinGroupPreset kEcommercePresets[] = {
    {"Temu", "temu", "#FB7701"},       {"SHEIN", "shein", "#000000"},
    {"Shopify", "shopify", "#95BF47"}, {"eBay", "ebay", "#F02D2D"},
    {"Walmart", "walmart", "#0053E2"}, {"AliExpress", "aliexpress", "#FF474C"},
    {"Etsy", "etsy", "#F1641E"},       {"Shopee", "shopee", "#EE4D2D"},
    {"Lazada", "lazada", "#0F146D"},   {"Mercado Libre", "mercadolibre", "#FFE600"},
};

struct PresetBatch {
  std::string_view key;
  std::span<const BuiltinGroupPreset> presets;
};

constexpr PresetBatch kBatches[] = {
    {kPresetsKey, kPresets},
    {kEcommercePresetsKey, kEcommercePresets},
};

struct ColorCorrection {
  std::string_view name, icon, old_color, new_color;
};

constexpr ColorCorrection kColorCorrections[] = {
    {"ChatGPT", "chatgpt", "#10A37F", "#000000"},
    {"Facebook", "facebook", "#1877F2", "#0866FF"},
    {"TikTok", "tiktok", "#25F4EE", "#000000"},
    {"X", "x", "#71717A", "#000000"},
};

constexpr std::string_view kGroupColumns = R"sql(id, name, color, icon, created_at)sql";

base::Result<Group> ScanGroup(const Stmt& st) {
  Group g{st.Text(0), st.Text(1), st.Text(2), st.Text(3), {}};
  WRENMOOR_ASSIGN_OR_RETURN(auto created, st.TimeValue(4));
  g.CreatedAt = created;
  return g;
}

base::Result<std::int64_t> CountMarkers(Conn& c) {
  auto n = c.QueryInt64(R"sql(SELECT COUNT(*) FROM settings WHERE key IN (?,?,?))sql", kPresetsKey,
                        kEcommercePresetsKey, kBrandColorsKey);
  if (!n) return base::Fail(n.error());
  return n->value_or(0);
}

constexpr std::int64_t kMarkerCount = std::size(kBatches) + 1;

base::Result<bool> HasSetting(Conn& c, std::string_view key) {
  auto found = c.QueryInt64(R"sql(SELECT 1 FROM settings WHERE key=?)sql", key);
  if (!found) return base::Fail(found.error());
  return found->has_value();
}

base::Error RecordMarker(Conn& c, std::string_view key) {
  return c.Exec(R"sql(INSERT INTO settings (key, value) VALUES (?, '1'))sql", key);
}

// The one-time brand colour fix, inside the preset transaction.
base::Error EnsureBuiltinGroupColors(Conn& c) {
  auto done = HasSetting(c, kBrandColorsKey);
  if (!done) return base::Errorf("read builtin group color marker: %w", done.error());
  if (*done) return base::kOk;
  for (const auto& fix : kColorCorrections) {
    if (auto err = c.Exec(R"sql(UPDATE groups SET color=? WHERE name=? AND icon=? AND color=?)sql", fix.new_color,
                          fix.name, fix.icon, fix.old_color);
        !err.ok()) {
      return base::Errorf("correct builtin group color: %w", err);
    }
  }
  if (auto err = RecordMarker(c, kBrandColorsKey); !err.ok()) {
    return base::Errorf("record builtin group color correction: %w", err);
  }
  return base::kOk;
}

struct ExistingGroup {
  std::string id;
  std::string icon;
};

using GroupsByName = std::map<std::string, std::vector<ExistingGroup>>;

base::Result<GroupsByName> ReadExistingGroups(Conn& c) {
  auto st = c.Query(R"sql(SELECT id, name, COALESCE(icon, '') FROM groups)sql");
  if (!st) return base::Fail(base::Errorf("read existing group presets: %w", st.error()));
  GroupsByName groups;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Errorf("scan existing group preset: %w", row.error()));
    if (!*row) break;
    groups[NormalizedGroupName(st->Text(1))].push_back({st->Text(0), st->Text(2)});
  }
  return groups;
}

base::Error ApplyBatch(Conn& c, const PresetBatch& batch, GroupsByName& existing) {
  for (const auto& preset : batch.presets) {
    auto& same = existing[NormalizedGroupName(preset.name)];
    if (same.empty()) {
      ExistingGroup created{base::NewUUID(), std::string(preset.icon)};
      if (auto err = c.Exec(R"sql(INSERT INTO groups (id, name, color, icon) VALUES (?,?,?,?))sql", created.id,
                            preset.name, preset.color, preset.icon);
          !err.ok()) {
        return base::Errorf("create builtin group: %w", err);
      }
      same.push_back(std::move(created));
      continue;
    }
    for (auto& group : same) {
      if (!base::TrimSpace(group.icon).empty()) continue;
      if (auto err = c.Exec(R"sql(UPDATE groups SET icon=? WHERE id=?)sql", preset.icon, group.id); !err.ok()) {
        return base::Errorf("fill existing group icon: %w", err);
      }
      group.icon = preset.icon;
    }
  }
  if (auto err = RecordMarker(c, batch.key); !err.ok())
    return base::Errorf("record builtin group batch setup: %w", err);
  return base::kOk;
}

}  // namespace

base::Result<std::vector<Group>> Groups::ListGroups() {
  return db_.WithConn([&](Conn& c) -> base::Result<std::vector<Group>> {
    auto st =
        c.Query(base::Sprintf(R"sql(SELECT %s FROM groups ORDER BY created_at ASC, rowid ASC)sql", kGroupColumns));
    if (!st) return base::Fail(st.error());
    return proxystore::CollectRows(*st, [](Stmt& row) -> base::Result<Group> {
      auto g = ScanGroup(row);
      if (!g) return base::Fail(base::Errorf("scan group: %w", g.error()));
      return g;
    });
  });
}

base::Result<std::optional<Group>> Groups::GetGroup(std::string_view id) {
  return db_.WithConn([&](Conn& c) -> base::Result<std::optional<Group>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto st,
                              c.Query(base::Sprintf(R"sql(SELECT %s FROM groups WHERE id=?)sql", kGroupColumns), id));
    auto row = st.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return std::nullopt;
    WRENMOOR_ASSIGN_OR_RETURN(auto g, ScanGroup(st));
    return std::optional<Group>(std::move(g));
  });
}

base::Error Groups::CreateGroup(Group& group) {
  auto icon = NormalizeGroupIcon(group.Icon);
  if (!icon) return icon.error();
  if (group.ID.empty()) group.ID = base::NewUUID();
  if (group.Color.empty()) group.Color = kDefaultGroupColor;
  group.Icon = std::move(*icon);
  return db_.WithConn([&](Conn& c) -> base::Error {
    auto st = c.Query(R"sql(INSERT INTO groups (id, name, color, icon) VALUES (?,?,?,?) RETURNING created_at)sql",
                      group.ID, group.Name, group.Color, group.Icon);
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (*row) {
      if (auto created = st->TimeValue(0)) group.CreatedAt = *created;
    }
    return st->Run();
  });
}

base::Error Groups::UpdateGroup(const Group& group) {
  auto icon = NormalizeGroupIcon(group.Icon);
  if (!icon) return icon.error();
  return db_.Exec(R"sql(UPDATE groups SET name=?, color=?, icon=? WHERE id=?)sql", group.Name, group.Color, *icon,
                  group.ID);
}

base::Error Groups::DeleteGroup(std::string_view id) { return db_.Exec(R"sql(DELETE FROM groups WHERE id=?)sql", id); }

base::Error Groups::EnsureBuiltinGroups() {
  auto seen = db_.WithConn([](Conn& c) { return CountMarkers(c); });
  if (!seen) return base::Errorf("read builtin group marker: %w", seen.error());
  if (*seen == kMarkerCount) return base::kOk;

  auto tx = db_.Begin();
  if (!tx) return base::Errorf("begin builtin group setup: %w", tx.error());
  Conn& c = tx->conn();
  // A write that changes nothing takes the write lock now, so the recount
  // below decides for every process and thread at once.
  if (auto err = c.Exec(R"sql(UPDATE settings SET value=value WHERE key=?)sql", kPresetsKey); !err.ok()) {
    return base::Errorf("lock builtin group setup: %w", err);
  }
  seen = CountMarkers(c);
  if (!seen) return base::Errorf("read locked builtin group markers: %w", seen.error());
  if (*seen == kMarkerCount) return base::kOk;  // another caller did the work; ~Tx rolls back

  WRENMOOR_RETURN_IF_ERROR(EnsureBuiltinGroupColors(c));
  auto existing = ReadExistingGroups(c);
  if (!existing) return existing.error();
  for (const auto& batch : kBatches) {
    auto done = HasSetting(c, batch.key);
    if (!done) return base::Errorf("read builtin group batch marker: %w", done.error());
    if (*done) continue;
    WRENMOOR_RETURN_IF_ERROR(ApplyBatch(c, batch, *existing));
  }
  if (auto err = tx->Commit(); !err.ok()) return base::Errorf("commit builtin group setup: %w", err);
  return base::kOk;
}

}  // namespace wrenmoor::db
