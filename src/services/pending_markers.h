// Pending and applied markers of a profile's cookies and tabs. An edit that
// the kernel must take over stores a pending marker (the digest of the new
// value); the launch hands the value over with replacement while it is
// pending, and only after the kernel is confirmed running sets the applied
// marker and removes the pending one by a delete that must still find the
// expected digest.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/profile.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {
class DB;
}

namespace wrenmoor::services {

inline constexpr std::string_view kCookiePendingKeyPrefix = "larkspire_cookie_pending:";
inline constexpr std::string_view kCookieAppliedKeyPrefix = "larkspire_cookie_applied:";
inline constexpr std::string_view kTabsPendingKeyPrefix = "larkspire_tabs_pending:";
inline constexpr std::string_view kTabsAppliedKeyPrefix = "larkspire_tabs_applied:";

// SHA-256 of the exact cookie text, 64 lower-case hexadecimal digits.
std::string LarkspireCookieDigest(std::string_view cookies);
// Every entry trimmed, empty entries dropped, order kept.
std::vector<std::string> NormalizeLarkspireTabs(std::span<const std::string> tabs);
// SHA-256 of the normalised list as a compact JSON array ("[]" when empty).
std::string LarkspireTabsDigest(std::span<const std::string> tabs);

// "Cookie 修改待应用标记无效，请重新保存 Cookie": the pending cookie marker
// holds another digest than the stored text's.
extern const base::Error ErrCookiePendingMarkerInvalid;

struct PendingProfile {
  db::Profile profile;
  bool pending = false;
};

// The stored profile and whether a tab (cookie) edit is pending: the
// pending marker exists and holds the digest of the stored value. A marker
// that holds another digest is refused.
base::Result<PendingProfile> ReadLarkspireTabsPending(db::DB& database, std::string_view profile_id);
base::Result<PendingProfile> ReadLarkspireCookiePending(db::DB& database, std::string_view profile_id);

// The cookie import's change: the normalised text stored for a profile of
// the family "larkspire" (ErrNotFound otherwise), the pending marker set to
// its digest and the applied marker removed, in one transaction. Run inside
// the profile's configuration write guard.
base::Error StoreLarkspireCookieImport(db::DB& database, std::string_view profile_id, std::string_view cookies);

struct MergedCookies {
  std::string cookies;
};
constexpr auto JsonFields(jsonutil::Tag<MergedCookies>) {
  return std::tuple{jsonutil::Field("cookies", &MergedCookies::cookies)};
}

// The JSON cookie texts merged, the first unchanged when the second is empty.
base::Result<MergedCookies> MergeLarkspireCookies(std::string_view existing, std::string_view other);

}  // namespace wrenmoor::services
