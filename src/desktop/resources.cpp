#include <string_view>

#include "base/version.h"
#include "desktop/desktop.h"
#include "desktop/embedded.h"

namespace wrenmoor::desktop {

namespace {

std::string File(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) return std::string(f.data);
  }
  return {};
}

}  // namespace

const Resources& EmbeddedResources() {
  static const Resources resources = {
      .app_icon = File("app-icon.png"),
      .tray_icon = File("tray-icon.png"),
      .logo = File("logo.png"),
      .changelog = File("CHANGELOG.md"),
      .changelog_chinese = File("CHANGELOG.zh-Hans.md"),
      .version = base::kVersion,
  };
  return resources;
}

}  // namespace wrenmoor::desktop
