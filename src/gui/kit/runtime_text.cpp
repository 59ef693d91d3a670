#include "gui/kit/runtime_text.h"

#include "base/strings.h"
#include "i18n/translate.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) return out.append(s.substr(pos));
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
}

}  // namespace

std::string AppLocale() { return locales::CurrentLocale(); }

std::string BackendLanguage() { return i18n::Language(AppLocale()); }

std::string RuntimeText(std::string_view text) {
  return ReplaceAll(i18n::Translate(text, AppLocale()), "Larkspire", "Chromium");
}

std::string RuntimeError(const base::Error& err) {
  if (!err) return "";
  const std::string message(base::TrimSpace(err.message()));
  if (message.empty()) return locales::Messages(AppLocale()).RuntimeOperationFailed();
  return RuntimeText(message);
}

}  // namespace wrenmoor::gui
