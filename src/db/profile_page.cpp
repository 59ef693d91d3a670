#include "db/profile_page.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"

namespace wrenmoor::db {

namespace {

// Whether the search finds a profile (`lowered` as ProfilePageQuery::search
// holds it).
bool SearchFinds(std::string_view lowered, const ProfileListKey& key) {
  if (lowered.empty()) return true;
  return base::ToLower(key.name).find(lowered) != std::string::npos ||
         std::string_view(key.id).find(lowered) != std::string_view::npos || lowered == std::to_string(key.display_id);
}

// The reference that a filter value matches: 0 when it filters nothing,
// one that no key has when no key names the id.
std::uint32_t FilterReference(const ProfileListKeys& keys, const std::string& id) {
  if (id.empty()) return 0;
  const auto at = std::find(keys.ids.begin(), keys.ids.end(), id);
  return at == keys.ids.end() ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(at - keys.ids.begin()) + 1;
}

}  // namespace

void ProfileListKeysBuilder::Add(ProfileListKey key, std::optional<std::string_view> group_id,
                                 std::optional<std::string_view> proxy_id) {
  key.group = Reference(group_id);
  key.proxy = Reference(proxy_id);
  keys_.keys.push_back(std::move(key));
}

std::uint32_t ProfileListKeysBuilder::Reference(std::optional<std::string_view> id) {
  if (!id) return 0;
  auto [at, added] = references_.try_emplace(std::string(*id), static_cast<std::uint32_t>(keys_.ids.size()) + 1);
  if (added) keys_.ids.emplace_back(*id);
  return at->second;
}

ProfilePageRows SelectProfilePage(const ProfileListKeys& keys, const ProfilePageQuery& query) {
  const std::uint32_t group = FilterReference(keys, query.group_id);
  const std::uint32_t proxy = FilterReference(keys, query.proxy_id);
  std::vector<const ProfileListKey*> kept;
  kept.reserve(keys.keys.size());
  for (const ProfileListKey& key : keys.keys) {
    if (!SearchFinds(query.search, key)) continue;
    if (group != 0 && key.group != group) continue;
    if (proxy != 0 && key.proxy != proxy) continue;
    if (query.keep && !query.keep(key.id)) continue;
    kept.push_back(&key);
  }
  ProfilePageRows page;
  page.total = kept.size();
  const std::size_t begin = std::min(query.offset, kept.size());
  const std::size_t end = begin + std::min(query.limit, kept.size() - begin);
  if (begin == end) return page;
  auto before = [](const ProfileListKey* a, const ProfileListKey* b) {
    if (a->created_sec != b->created_sec) return a->created_sec > b->created_sec;
    if (a->created_nsec != b->created_nsec) return a->created_nsec > b->created_nsec;
    return a->id < b->id;
  };
  const auto first = kept.begin() + static_cast<std::ptrdiff_t>(begin);
  std::nth_element(kept.begin(), first, kept.end(), before);
  std::partial_sort(first, kept.begin() + static_cast<std::ptrdiff_t>(end), kept.end(), before);
  page.rows.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) page.rows.push_back(kept[i]->row);
  return page;
}

ProfilePage CutProfilePage(std::vector<Profile> all, const ProfilePageQuery& query) {
  ProfileListKeysBuilder builder;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Profile& p = all[i];
    builder.Add(ProfileListKey{.row = static_cast<std::int64_t>(i),
                               .created_sec = p.created_at.unix_seconds(),
                               .created_nsec = p.created_at.nanosecond(),
                               .display_id = p.display_id,
                               .id = p.id,
                               .name = p.name},
                p.group_id, p.proxy_id);
  }
  const ProfilePageRows rows = SelectProfilePage(builder.Take(), query);
  ProfilePage page;
  page.total = rows.total;
  page.items.reserve(rows.rows.size());
  for (std::int64_t row : rows.rows) page.items.push_back(std::move(all[static_cast<std::size_t>(row)]));
  return page;
}

}  // namespace wrenmoor::db
