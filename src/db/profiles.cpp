// The profiles repository: one Profile per row of `profiles`, with its
// display number and its own extension assignments.
#include "db/profiles.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/string_map.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/display_numbers.h"
#include "db/extension.h"
#include "db/json_columns.h"
#include "db/profile.h"
#include "db/profile_page.h"

namespace wrenmoor::db {
namespace {

constexpr std::string_view kProfileColumns =
    R"sql(SELECT id, name, kernel_family, group_id, proxy_id, extension_group_id,
		fingerprint, kernel_settings, cookies, open_urls, tags, platform, proxy,
		launch_args, notes, status, created_at, updated_at,
		(SELECT display_id FROM profile_display_ids WHERE profile_id=profiles.id),
		(SELECT json_group_array(extension_id) FROM profile_extensions WHERE profile_id=profiles.id) FROM profiles)sql";

const std::string kListProfilesSQL = std::string(kProfileColumns) + R"sql( ORDER BY created_at DESC, rowid)sql";
// The same rows unordered, each with its rowid behind the profile columns.
const std::string kScanProfilesSQL =
    std::string(kProfileColumns).insert(kProfileColumns.rfind(" FROM profiles"), ", rowid");
constexpr int kCreatedAtColumn = 16;
constexpr int kRowidColumn = 20;
const std::string kGetProfileSQL = std::string(kProfileColumns) + R"sql( WHERE id=?)sql";

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A text column of the current row without copying it; valid until the
// statement steps on.
std::string_view TextView(const Stmt& row, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), col))};
}

// The six JSON column texts of one record.
struct ProfileJSON {
  std::string fingerprint;
  std::string kernel_settings;
  std::string open_urls;
  std::string tags;
  std::string proxy;
  std::string launch_args;
};

std::string ObjectText(const IdentityJSON& v) { return v.json.empty() ? "{}" : v.json; }

base::Result<ProfileJSON> MarshalProfile(Profile& p) {
  if (IsBlank(p.kernel_family)) return base::Fail(ErrKernelFamilyRequired);
  if (!p.launch_args) p.launch_args.emplace();
  ProfileJSON out;
  out.fingerprint = ObjectText(p.fingerprint);
  out.kernel_settings = ObjectText(p.kernel_settings);
  out.open_urls = internal::EncodeStringList(p.open_urls);
  out.tags = internal::EncodeStringList(p.tags);
  out.proxy = p.proxy ? ObjectText(*p.proxy) : "null";
  out.launch_args = internal::EncodeStringList(p.launch_args);
  return out;
}

base::Error UnmarshalError(std::string_view what, const std::string& id, const base::Error& cause) {
  return base::Errorf("unmarshal %s for profile %s: %w", what, id, cause);
}

base::Error ScanError(const base::Error& cause) { return base::Errorf("scan profile: %w", cause); }

// One row of the profile column list into a record.
base::Result<Profile> ScanProfile(const Stmt& row, internal::ColumnDecoder& json) {
  Profile p;
  p.id = row.Text(0);
  p.name = row.Text(1);
  p.kernel_family = row.Text(2);
  p.group_id = row.OptText(3);
  p.proxy_id = row.OptText(4);
  p.extension_group_id = row.OptText(5);
  p.cookies = row.Text(8);
  p.platform = row.Text(11);
  p.notes = row.Text(14);
  p.status = row.Text(15);
  auto created = row.TimeValue(16);
  if (!created) return base::Fail(ScanError(created.error()));
  auto updated = row.TimeValue(17);
  if (!updated) return base::Fail(ScanError(updated.error()));
  p.created_at = *created;
  p.updated_at = *updated;
  if (row.IsNull(18)) {
    return base::Fail(ScanError(base::Error::New("converting NULL to int64 is unsupported")));
  }
  p.display_id = row.Int64(18);

  if (IsBlank(p.kernel_family)) {
    return base::Fail(base::Errorf("profile %s: %w", p.id, ErrKernelFamilyRequired));
  }

  bool was_null = false;
  if (auto err = json.Object(TextView(row, 6), p.fingerprint, was_null); !err.ok()) {
    return base::Fail(UnmarshalError("fingerprint", p.id, err));
  }
  if (auto err = json.Object(TextView(row, 7), p.kernel_settings, was_null); !err.ok()) {
    return base::Fail(UnmarshalError("kernel_settings", p.id, err));
  }
  if (auto err = json.StringList(TextView(row, 9), p.open_urls); !err.ok()) {
    return base::Fail(UnmarshalError("open_urls", p.id, err));
  }
  if (auto err = json.StringList(TextView(row, 10), p.tags); !err.ok()) {
    return base::Fail(UnmarshalError("tags", p.id, err));
  }
  ProxyEndpoint proxy;
  if (auto err = json.Object(TextView(row, 12), proxy, was_null); !err.ok()) {
    return base::Fail(UnmarshalError("proxy", p.id, err));
  }
  if (!was_null) p.proxy = std::move(proxy);
  if (auto err = json.StringList(TextView(row, 13), p.launch_args); !err.ok()) {
    return base::Fail(UnmarshalError("launch_args", p.id, err));
  }
  if (auto err = json.StringList(TextView(row, 19), p.extension_ids); !err.ok()) {
    return base::Fail(UnmarshalError("profile extensions", p.id, err));
  }
  if (!p.launch_args) p.launch_args.emplace();
  if (!p.extension_ids) p.extension_ids.emplace();
  return p;
}

// Every row of a prepared profile query; the statement is finalised by its
// owner on every way out.
base::Result<std::vector<Profile>> ScanProfileRows(Stmt& rows) {
  internal::ColumnDecoder json;
  std::vector<Profile> out;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    WRENMOOR_ASSIGN_OR_RETURN(auto p, ScanProfile(rows, json));
    out.push_back(std::move(p));
  }
}

// Every profile in list order, as kListProfilesSQL gives them. SQLite's
// sorter would carry the whole rows, fingerprints included; here the rows
// are read in table order and only their keys are sorted. For creation
// times stored as text, the ORDER BY's own comparison (bytewise, the
// BINARY collation) gives the same order. Any other stored value, and any
// row that fails to read, reads the list again ordered by SQLite, so the
// order and the first error are always the ORDER BY's.
base::Result<std::vector<Profile>> ReadProfileList(Conn& conn) {
  auto unordered = [&]() -> std::optional<std::vector<Profile>> {
    auto rows = conn.Query(kScanProfilesSQL);
    if (!rows) return std::nullopt;
    struct Key {
      std::string created_at;
      std::int64_t rowid;
      std::size_t index;
    };
    std::vector<Key> keys;
    std::vector<Profile> scanned;
    internal::ColumnDecoder json;
    for (;;) {
      auto more = rows->Step();
      if (!more) return std::nullopt;
      if (!*more) break;
      if (sqlite3_column_type(rows->raw(), kCreatedAtColumn) != SQLITE_TEXT) return std::nullopt;
      auto p = ScanProfile(*rows, json);
      if (!p) return std::nullopt;
      keys.push_back(Key{std::string(TextView(*rows, kCreatedAtColumn)), rows->Int64(kRowidColumn), scanned.size()});
      scanned.push_back(std::move(*p));
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (const int order = a.created_at.compare(b.created_at); order != 0) return order > 0;
      return a.rowid < b.rowid;
    });
    // Into place cycle by cycle, without a second list of records.
    for (std::size_t start = 0; start < keys.size(); ++start) {
      if (keys[start].index == start) continue;
      Profile first = std::move(scanned[start]);
      std::size_t at = start;
      while (keys[at].index != start) {
        const std::size_t from = keys[at].index;
        scanned[at] = std::move(scanned[from]);
        keys[at].index = at;
        at = from;
      }
      scanned[at] = std::move(first);
      keys[at].index = at;
    }
    return scanned;
  };
  if (auto list = unordered()) return std::move(*list);
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, conn.Query(kListProfilesSQL));
  return ScanProfileRows(rows);
}

// The rows of a page, whole, by rowid; the ids come as one JSON array.
const std::string kPageRowsSQL = kScanProfilesSQL + R"sql( WHERE rowid IN (SELECT value FROM json_each(?)))sql";

// What a page is chosen on. The creation time sits behind the fingerprint,
// so each row's text is walked, but nothing of it is copied or decoded.
constexpr std::string_view kListKeysSQL =
    R"sql(SELECT rowid, id, created_at, name, group_id, proxy_id FROM profiles)sql";
// Read whole from the profile_id index in one pass: a lookup of it for
// every listed row cost more than the rest of the keys together.
constexpr std::string_view kDisplayIdsSQL = R"sql(SELECT profile_id, display_id FROM profile_display_ids)sql";

std::optional<std::string_view> OptTextView(const Stmt& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return TextView(row, col);
}

// A row that the whole list could not read fails the keys the same way.
// Both reads are of one snapshot only inside a transaction.
base::Result<ProfileListKeys> ReadProfileListKeys(Conn& conn) {
  base::StringMap<std::int64_t> display_ids;
  {
    WRENMOOR_ASSIGN_OR_RETURN(auto numbers, conn.Query(kDisplayIdsSQL));
    for (;;) {
      auto more = numbers.Step();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      display_ids.emplace(TextView(numbers, 0), numbers.Int64(1));
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, conn.Query(kListKeysSQL));
  ProfileListKeysBuilder keys;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    auto created = rows.TimeValue(2);
    if (!created) return base::Fail(ScanError(created.error()));
    const auto display_id = display_ids.find(TextView(rows, 1));
    if (display_id == display_ids.end()) {
      return base::Fail(ScanError(base::Error::New("converting NULL to int64 is unsupported")));
    }
    keys.Add(ProfileListKey{.row = rows.Int64(0),
                            .created_sec = created->unix_seconds(),
                            .created_nsec = created->nanosecond(),
                            .display_id = display_id->second,
                            .id = rows.Text(1),
                            .name = rows.Text(3)},
             OptTextView(rows, 4), OptTextView(rows, 5));
  }
  return keys.Take();
}

// The profiles of these rows, in this order; a row that is gone is left
// out.
base::Result<std::vector<Profile>> ReadProfileRows(Conn& conn, const std::vector<std::int64_t>& rowids) {
  std::vector<Profile> out;
  if (rowids.empty()) return out;
  std::string wanted = "[";
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) wanted.push_back(',');
    wanted += std::to_string(rowids[i]);
    slot.emplace(rowids[i], i);
  }
  wanted.push_back(']');
  WRENMOOR_ASSIGN_OR_RETURN(auto rows, conn.Query(kPageRowsSQL, wanted));
  std::vector<std::optional<Profile>> placed(rowids.size());
  internal::ColumnDecoder json;
  for (;;) {
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    WRENMOOR_ASSIGN_OR_RETURN(auto p, ScanProfile(rows, json));
    if (auto at = slot.find(rows.Int64(kRowidColumn)); at != slot.end()) placed[at->second] = std::move(p);
  }
  out.reserve(placed.size());
  for (auto& p : placed) {
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

base::Result<ProfilePage> ReadProfilePage(Conn& conn, const ProfilePageQuery& query) {
  WRENMOOR_ASSIGN_OR_RETURN(auto keys, ReadProfileListKeys(conn));
  const ProfilePageRows chosen = SelectProfilePage(keys, query);
  ProfilePage page;
  page.total = chosen.total;
  WRENMOOR_ASSIGN_OR_RETURN(page.items, ReadProfileRows(conn, chosen.rows));
  return page;
}

// The characters that DeleteProfileTag trims from both ends of tags.
constexpr std::string_view kTagTrimSet =
    " \t\n\r\v\f"
    "\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000\ufeff";

bool InTagTrimSet(char32_t r) {
  static constexpr char32_t kSet[] = {0x20,   0x09,   0x0a,   0x0d,   0x0b,   0x0c,   0xa0,   0x1680, 0x2000,
                                      0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                      0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff};
  for (char32_t c : kSet) {
    if (c == r) return true;
  }
  return false;
}

// The tag without trim-set characters at either end.
std::string_view TrimTagSet(std::string_view s) {
  std::size_t begin = 0, end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = base::utf8::DecodeRune(s.substr(i));
    if (!InTagTrimSet(r)) {
      if (leading) begin = i;
      leading = false;
      end = i + len;
    }
    i += len;
  }
  return leading ? std::string_view() : s.substr(begin, end - begin);
}

// Runs a read of every row with the database file mapped into memory, and
// unmaps it after: pages are then not copied through a read call each,
// and they do not stay resident in the connection once the read is done.
template <class F>
auto Mapped(Conn& conn, F&& read) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (auto err = conn.ExecScript(R"sql(PRAGMA mmap_size = 268435456)sql"); !err.ok()) return base::FailAs<R>(err);
  auto result = read();
  if (auto err = conn.ExecScript(R"sql(PRAGMA mmap_size = 0)sql"); !err.ok() && result) return base::FailAs<R>(err);
  return result;
}

}  // namespace

base::Result<std::vector<Profile>> Profiles::ListProfiles() {
  return db_.WithConn(
      [&](Conn& c) -> base::Result<std::vector<Profile>> { return Mapped(c, [&] { return ReadProfileList(c); }); });
}

base::Result<ProfilePage> Profiles::ListProfilePage(const ProfilePageQuery& query) {
  return db_.WithConn([&](Conn& c) -> base::Result<ProfilePage> {
    // The keys and the rows of one snapshot.
    if (auto err = c.ExecScript("BEGIN"); !err.ok()) return base::Fail(err);
    auto page = ReadProfilePage(c, query);
    if (auto err = c.ExecScript(page ? "COMMIT" : "ROLLBACK"); !err.ok() && page) return base::Fail(err);
    return page;
  });
}

base::Result<ProfileListKeys> Profiles::ListProfileKeys() {
  // Not mapped: the keys are read soon after every write, and a fresh map
  // of the file faults in each page again, which costs more than reading
  // the pages.
  return db_.WithConn([&](Conn& c) -> base::Result<ProfileListKeys> {
    if (auto err = c.ExecScript("BEGIN"); !err.ok()) return base::Fail(err);
    auto keys = ReadProfileListKeys(c);
    if (auto err = c.ExecScript(keys ? "COMMIT" : "ROLLBACK"); !err.ok() && keys) return base::Fail(err);
    return keys;
  });
}

base::Result<std::vector<Profile>> Profiles::ListProfileRows(const std::vector<std::int64_t>& rows) {
  return db_.WithConn([&](Conn& c) { return ReadProfileRows(c, rows); });
}

base::Result<std::vector<ProfileState>> Profiles::ListProfileStates() {
  return db_.WithConn([&](Conn& c) -> base::Result<std::vector<ProfileState>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(R"sql(SELECT id, kernel_family, status FROM profiles)sql"));
    std::vector<ProfileState> states;
    for (;;) {
      auto more = rows.Step();
      if (!more) return base::Fail(ScanError(more.error()));
      if (!*more) break;
      states.push_back(ProfileState{rows.Text(0), rows.Text(1), rows.Text(2)});
    }
    return states;
  });
}

base::Result<std::optional<Profile>> Profiles::GetProfile(std::string_view id) {
  return db_.WithConn([&](Conn& c) -> base::Result<std::optional<Profile>> {
    WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query(kGetProfileSQL, id));
    auto more = rows.Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return std::optional<Profile>();
    internal::ColumnDecoder json;
    WRENMOOR_ASSIGN_OR_RETURN(auto p, ScanProfile(rows, json));
    return std::optional<Profile>(std::move(p));
  });
}

base::Error Profiles::CreateProfile(Profile& profile) {
  auto texts = MarshalProfile(profile);
  if (!texts) return texts.error();
  if (profile.id.empty()) profile.id = base::NewUUID();
  std::int64_t reserved = 0;
  auto err = db_.InTx([&](Tx& tx) -> base::Error {
    auto number = NextProfileSequence(tx.conn());
    if (!number) return number.error();
    WRENMOOR_RETURN_IF_ERROR(tx->Exec(
        R"sql(INSERT INTO profiles (
		id, name, kernel_family, group_id, proxy_id, extension_group_id,
		fingerprint, kernel_settings, cookies, open_urls, tags, platform, proxy, launch_args, notes, status
	) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))sql",
        profile.id, profile.name, profile.kernel_family, profile.group_id, profile.proxy_id, profile.extension_group_id,
        texts->fingerprint, texts->kernel_settings, profile.cookies, texts->open_urls, texts->tags, profile.platform,
        texts->proxy, texts->launch_args, profile.notes, std::string_view(kProfileStatusStopped)));
    WRENMOOR_RETURN_IF_ERROR(
        tx->Exec(R"sql(INSERT INTO profile_display_ids(display_id,profile_id) VALUES(?,?))sql", *number, profile.id));
    WRENMOOR_RETURN_IF_ERROR(ReplaceProfileExtensions(tx.conn(), profile.id, profile.extension_ids));
    reserved = *number;
    return {};
  });
  if (!err.ok()) return err;
  profile.display_id = reserved;
  return {};
}

// The body of both update operations.
static base::Error UpdateProfileRecord(DB& db, Profile& profile, const std::map<std::string, std::string>* settings) {
  auto texts = MarshalProfile(profile);
  if (!texts) return texts.error();
  return db.InTx([&](Tx& tx) -> base::Error {
    WRENMOOR_RETURN_IF_ERROR(tx->Exec(R"sql(UPDATE profiles SET
		name=?, kernel_family=?, group_id=?, proxy_id=?, extension_group_id=?,
		fingerprint=?, kernel_settings=?, cookies=?, open_urls=?, tags=?, platform=?, proxy=?,
		launch_args=?, notes=?, updated_at=datetime('now') WHERE id=?)sql",
                                      profile.name, profile.kernel_family, profile.group_id, profile.proxy_id,
                                      profile.extension_group_id, texts->fingerprint, texts->kernel_settings,
                                      profile.cookies, texts->open_urls, texts->tags, profile.platform, texts->proxy,
                                      texts->launch_args, profile.notes, profile.id));
    // A missing profile must not leave settings or assignments behind: the
    // UPDATE above matched nothing, so stop before anything is written.
    if (tx->Changes() == 0) return ErrNotFound;
    WRENMOOR_RETURN_IF_ERROR(ReplaceProfileExtensions(tx.conn(), profile.id, profile.extension_ids));
    if (settings) {
      for (const auto& [key, value] : *settings) {
        WRENMOOR_RETURN_IF_ERROR(tx->Exec(R"sql(INSERT INTO settings (key, value) VALUES (?,?)
			 ON CONFLICT(key) DO UPDATE SET
			 value=excluded.value)sql",
                                          key, value));
      }
    }
    return {};
  });
}

base::Error Profiles::UpdateProfile(Profile& profile) { return UpdateProfileRecord(db_, profile, nullptr); }

base::Error Profiles::UpdateProfileWithSettings(Profile& profile, const std::map<std::string, std::string>& settings) {
  return UpdateProfileRecord(db_, profile, &settings);
}

base::Error Profiles::DeleteProfile(std::string_view id) {
  return db_.Exec(R"sql(DELETE FROM profiles WHERE id=?)sql", id);
}

base::Error Profiles::UpdateProfileStatus(std::string_view id, std::string_view status) {
  return db_.Exec(R"sql(UPDATE profiles SET status=?, updated_at=datetime('now') WHERE id=?)sql", status, id);
}

base::Error Profiles::WithLockedProfiles(const std::function<base::Error(const std::vector<Profile>&)>& callback) {
  // The turn first: callers waiting for the lock hold no connection, so the
  // callback's own reads through the handle always find one.
  auto turn = db_.TakeWriteTurn();
  if (!turn) return base::Errorf("lock profile snapshot: %w", turn.error());
  auto lease = db_.Connection();
  if (!lease) return base::Errorf("acquire profile snapshot connection: %w", lease.error());
  Conn& conn = lease->conn();
  if (auto err = conn.ExecScript("BEGIN IMMEDIATE"); !err.ok()) return base::Errorf("lock profile snapshot: %w", err);
  auto body = [&]() -> base::Error {
    base::Result<std::vector<Profile>> profiles;
    {
      auto rows = conn.Query(kListProfilesSQL);
      if (!rows) return base::Errorf("read locked profile snapshot: %w", rows.error());
      profiles = ScanProfileRows(*rows);
    }
    if (!profiles) return profiles.error();
    return callback(*profiles);
  };
  base::Error result = body();
  // The snapshot only decides; nothing is ever committed through it.
  base::Error release = conn.ExecScript("ROLLBACK");
  if (release.ok()) return result;
  return base::Join({result, base::Errorf("release profile snapshot: %w", release)});
}

base::Result<std::int64_t> Profiles::DeleteProfileTag(std::string_view tag) {
  std::string_view trimmed = TrimTagSet(tag);
  if (trimmed.empty()) return base::Fail(ErrEmptyTag);
  return db_.InTx([&](Tx& tx) -> base::Result<std::int64_t> {
    auto err = tx->Exec(
        R"sql(
		UPDATE profiles
		SET tags = (
			SELECT json_group_array(entry.value)
			FROM json_each(profiles.tags) AS entry
			WHERE NOT (entry.type = 'text' AND trim(entry.value, ?) =
		?)
		), updated_at = datetime('now')
		WHERE json_type(tags) = 'array'
		AND EXISTS (
			SELECT 1 FROM json_each(profiles.tags) AS entry
			WHERE entry.type = 'text' AND trim(entry.value, ?)
		= ?
		))sql",
        kTagTrimSet, trimmed, kTagTrimSet, trimmed);
    if (!err.ok()) return base::Fail(base::Errorf("删除标签：%w", err));
    return tx->Changes();
  });
}

}  // namespace wrenmoor::db
