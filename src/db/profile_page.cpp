#include "db/profile_page.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "base/strings.h"

namespace wrenmoor::db {

namespace {

// What a search looks for (`lowered` as ProfilePageQuery::search holds
// it): the text in the name or the id, or the display number that the
// text is the decimal text of.
struct Search {
  explicit Search(std::string_view lowered) : text(lowered) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(lowered.data(), lowered.data() + lowered.size(), n);
    if (ec == std::errc() && end == lowered.data() + lowered.size() && std::to_string(n) == lowered) number = n;
  }
  bool Finds(const ProfileListKey& key) const {
    if (text.empty()) return true;
    return key.lowered_name.find(text) != std::string::npos ||
           std::string_view(key.id).find(text) != std::string_view::npos || (number && *number == key.display_id);
  }
  std::string_view text;
  std::optional<std::int64_t> number;
};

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
  key.lowered_name = base::ToLower(key.name);
  keys_.keys.push_back(std::move(key));
}

ProfileListKeys ProfileListKeysBuilder::Take() {
  // Newest first, profiles created at the same time by id in byte order.
  std::sort(keys_.keys.begin(), keys_.keys.end(), [](const ProfileListKey& a, const ProfileListKey& b) {
    if (a.created_sec != b.created_sec) return a.created_sec > b.created_sec;
    if (a.created_nsec != b.created_nsec) return a.created_nsec > b.created_nsec;
    return a.id < b.id;
  });
  references_.clear();
  return std::move(keys_);
}

std::uint32_t ProfileListKeysBuilder::Reference(std::optional<std::string_view> id) {
  if (!id) return 0;
  if (const auto at = references_.find(*id); at != references_.end()) return at->second;
  keys_.ids.emplace_back(*id);
  return references_.emplace(*id, static_cast<std::uint32_t>(keys_.ids.size())).first->second;
}

ProfilePageRows SelectProfilePage(const ProfileListKeys& keys, const ProfilePageQuery& query) {
  const std::uint32_t group = FilterReference(keys, query.group_id);
  const std::uint32_t proxy = FilterReference(keys, query.proxy_id);
  const Search search(query.search);
  ProfilePageRows page;
  if (query.search.empty() && group == 0 && proxy == 0 && !query.keep) {
    page.total = keys.keys.size();
    const std::size_t begin = std::min(query.offset, page.total);
    const std::size_t end = begin + std::min(query.limit, page.total - begin);
    page.rows.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) page.rows.push_back(keys.keys[i].row);
    return page;
  }
  for (const ProfileListKey& key : keys.keys) {
    if (!search.Finds(key)) continue;
    if (group != 0 && key.group != group) continue;
    if (proxy != 0 && key.proxy != proxy) continue;
    if (query.keep && !query.keep(key.id)) continue;
    if (page.total >= query.offset && page.total - query.offset < query.limit) page.rows.push_back(key.row);
    ++page.total;
  }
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
