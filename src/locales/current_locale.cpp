#include "locales/current_locale.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "locales/catalog.h"

namespace wrenmoor::locales {
namespace {

// "zh_CN.UTF-8@euro" gives "zh-CN"; "C" and "POSIX" give nothing.
std::string PosixToTag(std::string_view value) {
  std::size_t cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return {};
  std::string tag(value);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

struct State {
  std::mutex mu;
  std::string set;
  std::shared_ptr<const SystemLanguages> system = std::make_shared<EnvironmentLanguages>();
  std::optional<std::string> resolved;
};

State& GetState() {
  static State state;
  return state;
}

}  // namespace

std::vector<std::string> EnvironmentLanguages::Preferred() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    std::string tag = PosixToTag(v);
    if (!tag.empty()) out.push_back(std::move(tag));
  };
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view list(language);
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      add(v);
      break;
    }
  }
  return out;
}

void SetSystemLanguages(std::shared_ptr<const SystemLanguages> languages) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.system = languages ? std::move(languages) : std::make_shared<EnvironmentLanguages>();
  s.resolved.reset();
}

void SetLocale(std::string tag) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.set = std::move(tag);
  s.resolved.reset();
}

std::string CurrentLocale() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (!s.resolved) {
    if (!s.set.empty()) {
      s.resolved = s.set;
    } else {
      std::vector<std::string> preferred = s.system->Preferred();
      s.resolved = Registered().MatchLanguage(preferred);
    }
  }
  return *s.resolved;
}

}  // namespace wrenmoor::locales
