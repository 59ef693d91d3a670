// The ad-block rule-set cache: each filter list (by URL) compiled once into
// the engine's binary rule-set form, kept under the data directory with a
// small manifest, so that engine runs load it without a download.
//
// Layout: <data>/proxy-filters/<sha256 of the URL>/ (0700) holds
// "manifest.json" and "<sha256 of the rule set>.srs"; ".filter-*" names are
// temporary. Writers replace files by rename, so a reader sees the old or
// the new manifest, and either names a file that exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "jsonutil/fields.h"
#include "proxy/engine/route/rule_set_file.h"
#include "proxy/http_client.h"

namespace wrenmoor::proxy {

struct AdBlockStatus {
  bool Ready = false;
  std::int64_t RuleCount = 0;
  base::Time UpdatedAt;
};

constexpr auto JsonFields(jsonutil::Tag<AdBlockStatus>) {
  return std::tuple{jsonutil::Field("ready", &AdBlockStatus::Ready),
                    jsonutil::Field("rule_count", &AdBlockStatus::RuleCount),
                    jsonutil::Field("updated_at", &AdBlockStatus::UpdatedAt)};
}

struct CachedFilter {
  AdBlockStatus status;
  std::filesystem::path rule_set_path;  // empty when not ready
};

inline constexpr std::string_view kAdBlockUserAgent = "Wrenmoor/AdGuard-DNS-Filter";
inline constexpr std::size_t kAdBlockMaxBytes = std::size_t{16} << 20;

// The cache directory of a filter URL (the text exactly as given).
std::filesystem::path AdBlockDir(const std::filesystem::path& data_dir, std::string_view filter_url);

// What is cached for the list: not ready (and no error) when nothing is.
base::Result<CachedFilter> CachedAdBlockFilter(const std::filesystem::path& data_dir, std::string_view filter_url);

// Downloads the list (with `client`, or a client of its own with a 30 s
// limit), compiles it and replaces the cache. Rule sets of earlier updates
// are removed, except the one the previous manifest named.
base::Result<AdBlockStatus> UpdateAdBlockFilter(const base::Context::Ptr& ctx, const std::filesystem::path& data_dir,
                                                std::string_view filter_url, HttpClient* client = nullptr);

// Exact names, suffixes, expressions and patterns of every domain rule.
std::int64_t CountFilterRules(const engine::route::RuleSet& set);

namespace detail {
// Writes `bytes` to dir/name by a synced temporary ".filter-*" file and a
// rename, then syncs the directory.
base::Error WriteFilterFile(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);
// Tests set this to fail an update between the rule-set and manifest writes.
extern std::function<base::Error()> before_manifest_write;
}  // namespace detail

}  // namespace wrenmoor::proxy
