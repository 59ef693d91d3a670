#include "browser/launch_guards.h"

#include <tuple>

#include "jsonutil/record.h"

namespace wrenmoor::browser {
namespace {

struct SavedTab {
  std::string url;
};

constexpr auto JsonFields(jsonutil::Tag<SavedTab>) { return std::tuple{jsonutil::Field("url", &SavedTab::url)}; }

}  // namespace

std::optional<std::string> PassThroughLarkspireLaunchGuards::TabsFromURLs(const std::vector<std::string>& urls) const {
  if (urls.empty()) return std::nullopt;
  std::vector<SavedTab> tabs;
  tabs.reserve(urls.size());
  for (const auto& url : urls) tabs.push_back(SavedTab{url});
  return jsonutil::Encode(tabs);
}

std::shared_ptr<const LarkspireLaunchGuards> DefaultLarkspireLaunchGuards() {
  static const auto guards = std::make_shared<const PassThroughLarkspireLaunchGuards>();
  return guards;
}

}  // namespace wrenmoor::browser
