/*
 * Keeps track of whether a profile's edited cookies or tabs have been taken over, using digest
 * rows in the settings table. Storing a cookie import writes the text, sets its pending marker and
 * drops the applied one; a read then recomputes the digest from the stored profile and compares it
 * with the marker. Completion sets the applied marker and removes the pending row, provided that
 * row still holds the digest the caller expects. Cookies and tabs share the same read and commit
 * helpers and differ in key prefix, digest and messages.
 */
#include "services/pending_markers.h"

#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "cookie/cookie.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"

namespace wrenmoor::services {

const base::Error ErrCookiePendingMarkerInvalid = base::Error::New("Cookie 修改待应用标记无效，请重新保存 Cookie");

namespace {

// Setting a marker again replaces the old value, so a key has one row and a second edit simply
// overwrites the first one's digest.
constexpr std::string_view kUpsertSetting =
    R"sql(INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql";

std::string Key(std::string_view prefix, std::string_view profile_id) {
  return std::string(prefix) + std::string(profile_id);
}

// What differs between the two kinds of marker. It owns nothing: the views and the error reference
// must outlive it, which is why the callers use constants and statics.
struct PendingKind {
  std::string_view prefix;
  std::string_view read_failed;  // "%w"
  const base::Error& invalid;
};

// Loads the profile first, then its marker, and compares the marker with the digest of the value
// just loaded. An unknown profile therefore ends in ErrNotFound before the settings are read.
base::Result<PendingProfile> ReadPending(db::DB& database, std::string_view profile_id, const PendingKind& kind,
                                         std::string (*digest_of)(const db::Profile&)) {
  auto profile = db::Profiles(database).GetProfile(profile_id);
  if (!profile.has_value()) return base::Fail(profile.error());
  if (!*profile) return base::Fail(db::ErrNotFound);
  auto marker = database.QueryText(R"sql(SELECT value FROM settings WHERE key = ?)sql", Key(kind.prefix, profile_id));
  if (!marker.has_value()) return base::Fail(base::Errorf(kind.read_failed, marker.error()));
  PendingProfile out{std::move(**profile), false};
  // No row means no pending edit. A row with an empty value is different: it goes on to the
  // comparison and is refused, as no digest is empty.
  if (!*marker) return out;
  // The digest is taken from out.profile because the profile was moved there above.
  if (**marker != digest_of(out.profile)) return base::Fail(kind.invalid);
  out.pending = true;
  return out;
}

// A profile without a tab list gets the same digest as one with an empty list.
std::string TabsDigestOf(const db::Profile& profile) {
  static const std::vector<std::string> kNone;
  return LarkspireTabsDigest(profile.open_urls ? *profile.open_urls : kNone);
}

std::string CookieDigestOf(const db::Profile& profile) { return LarkspireCookieDigest(profile.cookies); }

// The applied marker set and, when `pending`, the pending marker that still
// holds `digest` removed, in one transaction.
base::Error CommitMarkers(db::DB& database, std::string_view applied_prefix, std::string_view pending_prefix,
                          std::string_view profile_id, std::string_view digest, bool pending,
                          std::string_view changed) {
  // The applied marker is written before the pending row is checked, so the error returned below
  // must undo that write as well; both share one transaction for this reason.
  return database.InImmediateTx([&](db::Tx& tx) -> base::Error {
    WRENMOOR_RETURN_IF_ERROR(tx->Exec(kUpsertSetting, Key(applied_prefix, profile_id), digest));
    if (!pending) return {};
    // Matching the value as well as the key protects a newer edit: if the pending row went from
    // digest A to B after the launch read A, this deletes nothing.
    WRENMOOR_RETURN_IF_ERROR(
        tx->Exec(R"sql(DELETE FROM settings WHERE key = ? AND value = ?)sql", Key(pending_prefix, profile_id), digest));
    // Zero changed rows means the pending row is gone or holds another digest.
    if (tx->Changes() != 1) return base::Error::New(std::string(changed));
    return {};
  });
}

}  // namespace

std::string LarkspireCookieDigest(std::string_view cookies) { return base::Sha256Hex(cookies); }

std::vector<std::string> NormalizeLarkspireTabs(std::span<const std::string> tabs) {
  std::vector<std::string> out;
  out.reserve(tabs.size());
  for (const auto& tab : tabs) {
    std::string_view trimmed = base::TrimSpace(tab);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// The digest is taken after trimming, so {" c ", ""} and {"c"} give the same one, while a changed
// order gives another.
std::string LarkspireTabsDigest(std::span<const std::string> tabs) {
  return base::Sha256Hex(jsonutil::Encode(NormalizeLarkspireTabs(tabs)));
}

base::Result<PendingProfile> ReadLarkspireTabsPending(db::DB& database, std::string_view profile_id) {
  // The error is a static declared before kTabs, which keeps a reference to it across calls.
  static const base::Error kInvalid = base::Error::New("标签页修改待应用标记无效，请重新保存标签页");
  static const PendingKind kTabs{kTabsPendingKeyPrefix, "读取标签页待应用标记：%w", kInvalid};
  return ReadPending(database, profile_id, kTabs, TabsDigestOf);
}

base::Result<PendingProfile> ReadLarkspireCookiePending(db::DB& database, std::string_view profile_id) {
  static const PendingKind kCookies{kCookiePendingKeyPrefix, "读取 Cookie 待应用标记：%w",
                                    ErrCookiePendingMarkerInvalid};
  return ReadPending(database, profile_id, kCookies, CookieDigestOf);
}

// With `pending` false, the applied marker is set and any pending row is left alone.
base::Error BrowserService::CompleteLarkspireCookieImport(std::string_view profile_id, std::string_view digest,
                                                          bool pending) {
  return CommitMarkers(database_, kCookieAppliedKeyPrefix, kCookiePendingKeyPrefix, profile_id, digest, pending,
                       "Cookie 修改状态已变更，请重新保存环境后重试");
}

// Passes true for `pending`, so a call without a matching pending row fails and sets no applied
// marker.
base::Error BrowserService::CompleteLarkspireTabsReplacement(std::string_view profile_id, std::string_view digest) {
  return CommitMarkers(database_, kTabsAppliedKeyPrefix, kTabsPendingKeyPrefix, profile_id, digest, true,
                       "标签页修改状态已变更，请重新保存环境后重试");
}

// The text and both markers become visible together at Commit(); each earlier return leaves the
// transaction uncommitted.
base::Error StoreLarkspireCookieImport(db::DB& database, std::string_view profile_id, std::string_view cookies) {
  auto tx = database.BeginImmediate();
  if (!tx.has_value()) return base::Errorf("start cookie import: %w", tx.error());
  if (auto err = (*tx)->Exec(
          R"sql(UPDATE profiles SET cookies = ?, updated_at = datetime('now') WHERE id = ? AND kernel_family = 'larkspire')sql",
          cookies, profile_id)) {
    return base::Errorf("save Larkspire cookies: %w", err);
  }
  // The UPDATE matches by id and family, so an unknown profile and one of another family both end
  // here, before a marker is touched.
  if ((*tx)->Changes() != 1) return db::ErrNotFound;
  // The digest comes from the same text as the UPDATE above, so a later read finds marker and
  // profile in agreement.
  if (auto err =
          (*tx)->Exec(kUpsertSetting, Key(kCookiePendingKeyPrefix, profile_id), LarkspireCookieDigest(cookies))) {
    return base::Errorf("save pending cookie replacement: %w", err);
  }
  // The old applied marker described the text just replaced.
  if (auto err = (*tx)->Exec(R"sql(DELETE FROM settings WHERE key = ?)sql", Key(kCookieAppliedKeyPrefix, profile_id))) {
    return base::Errorf("reset Larkspire cookie import marker: %w", err);
  }
  if (auto err = tx->Commit()) return base::Errorf("commit cookie import: %w", err);
  return {};
}

// Works on the two texts alone and stores nothing; a text that cannot be merged returns the error
// of the merge.
base::Result<MergedCookies> MergeLarkspireCookies(std::string_view existing, std::string_view other) {
  WRENMOOR_ASSIGN_OR_RETURN(auto merged, cookie::MergeJSONText(existing, other));
  return MergedCookies{std::move(merged)};
}

}  // namespace wrenmoor::services
