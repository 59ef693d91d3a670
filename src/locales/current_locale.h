// The current UI locale and the system's preferred languages.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wrenmoor::locales {

// The system's preferred languages, most preferred first, as locale tags.
class SystemLanguages {
 public:
  virtual ~SystemLanguages() = default;
  virtual std::vector<std::string> Preferred() const = 0;
};

// Reads the POSIX environment: the entries of LANGUAGE (colon-separated),
// then the first set one of LC_ALL, LC_MESSAGES and LANG. "zh_CN.UTF-8"
// reads as "zh-CN"; "C" and "POSIX" name no language.
class EnvironmentLanguages : public SystemLanguages {
 public:
  std::vector<std::string> Preferred() const override;
};

// Replaces the source of the system languages (the environment by default).
void SetSystemLanguages(std::shared_ptr<const SystemLanguages> languages);

// Sets the UI locale; the empty text follows the system.
void SetLocale(std::string tag);

// The UI locale: the set locale when not empty, else the catalog locale that
// best matches the system's preferred languages, else "en". Safe from any
// thread.
std::string CurrentLocale();

}  // namespace wrenmoor::locales
