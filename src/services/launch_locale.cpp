#include "services/launch_locale.h"

#include <algorithm>
#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "services/launch_identity.h"

namespace wrenmoor::services {

const LaunchLocaleKey kLaunchLocaleKeys[6] = {
    {"timezone", "时区"},        {"languages", "语言"},    {"accept_language", "Accept-Language"},
    {"ui_language", "界面语言"}, {"position", "地理位置"}, {"location_permission", "位置权限"},
};

namespace {

constexpr std::string_view kReal = "真实";
constexpr std::string_view kBlocked = "禁止";

std::optional<double> FiniteNumber(std::string_view text) {
  auto v = base::ParseFloat(base::TrimSpace(text));
  if (!v.has_value() || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

}  // namespace

std::string LaunchIdentityNumber(double v) {
  const double rounded = std::round(v * 1e6) / 1e6;
  if (rounded == 0) return "0";
  return base::FormatFloat(rounded, 'f', -1);
}

std::string NormalizedLaunchLanguageTag(std::string_view tag) {
  std::string text(base::TrimSpace(tag));
  if (text.empty()) return text;
  std::replace(text.begin(), text.end(), '_', '-');
  std::vector<std::string> parts = base::Split(text, "-");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string& part = parts[i];
    part = base::ToLower(part);
    if (i == 0) continue;
    if (part.size() == 2) {
      part = base::ToUpper(part);
    } else if (part.size() == 4) {
      part = base::ToUpper(part.substr(0, 1)) + part.substr(1);
    }
  }
  return base::Join(parts, "-");
}

std::string NormalizedLaunchAcceptLanguage(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : base::Split(text, ",")) {
    std::vector<std::string> pieces = base::Split(base::TrimSpace(part), ";");
    std::string tag = NormalizedLaunchLanguageTag(pieces[0]);
    if (tag.empty()) continue;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      std::string_view piece = base::TrimSpace(pieces[i]);
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || !base::EqualFold(piece.substr(0, eq), "q")) continue;
      auto q = FiniteNumber(piece.substr(eq + 1));
      if (!q || *q == 1) continue;
      tag += ";q=" + LaunchIdentityNumber(*q);
    }
    out.push_back(std::move(tag));
  }
  return base::Join(out, ", ");
}

std::string NormalizedLaunchPosition(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, ",");
  if (parts.size() != 3) return "";
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    auto v = FiniteNumber(part);
    if (!v) return "";
    out.push_back(LaunchIdentityNumber(*v));
  }
  return base::Join(out, ", ");
}

namespace {

std::vector<std::string> NormalizedTags(const std::vector<std::string>& raw) {
  std::vector<std::string> tags;
  for (const std::string& item : raw) {
    std::string tag = NormalizedLaunchLanguageTag(item);
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace

std::vector<std::string> LaunchLocaleLanguages(const jsonutil::Json& value) {
  if (value.is_null() || value.is_discarded()) return NormalizedTags(base::Split(kLaunchDefaultLanguages, ","));
  if (value.is_string()) return NormalizedTags(base::Split(value.get_ref<const std::string&>(), ","));
  std::vector<std::string> raw;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) raw.push_back(item.get<std::string>());
    }
  }
  return NormalizedTags(raw);
}

std::vector<std::string> LaunchTypedLanguages(const std::optional<std::vector<std::string>>& languages) {
  if (!languages) return NormalizedTags(base::Split(kLaunchDefaultLanguages, ","));
  return NormalizedTags(*languages);
}

ProfileLaunchLocaleIdentity EffectiveLaunchLocale(bool launched, const chromium::Fingerprint& fp) {
  ProfileLaunchLocaleIdentity record;
  record.version = 1;
  auto& values = record.values;
  auto left_out = [&](const std::optional<std::string>& mode) { return !launched && mode.value_or("") == "ip"; };

  const auto& tz = fp.timezone;
  if (tz.mode.value_or("") == "real") {
    values["timezone"] = kReal;
  } else if (!left_out(tz.mode) && tz.value) {
    std::string_view trimmed = base::TrimSpace(*tz.value);
    std::string zone = (trimmed.find('/') != std::string_view::npos || trimmed == "UTC" || trimmed == "GMT")
                           ? std::string(trimmed)
                           : *tz.value;
    if (!zone.empty()) values["timezone"] = std::move(zone);
  }

  const auto& locale = fp.locale;
  const std::vector<std::string> tags = LaunchTypedLanguages(locale.languages);
  const std::string locale_mode = locale.mode.value_or("");
  if (locale_mode == "real") {
    values["languages"] = kReal;
    values["accept_language"] = kReal;
  } else if (!left_out(locale.mode)) {
    values["languages"] = base::Join(tags, ", ");
    std::string accept = locale.accept_language.value_or("");
    if (accept.empty()) {
      for (std::size_t j = 0; j < tags.size(); ++j) {
        if (j > 0)
          accept += "," + tags[j] + ";q=" + base::FormatFloat(std::max(0.1, 1 - 0.1 * double(j)), 'f', 1);
        else
          accept = tags[j];
      }
    }
    values["accept_language"] = NormalizedLaunchAcceptLanguage(accept);
  }

  const std::string ui = locale.ui_language.value_or("");
  if (ui.empty() || ui == "real") {
    values["ui_language"] = kReal;
  } else if (ui == "langs") {
    if (!left_out(locale.mode) && !tags.empty()) values["ui_language"] = tags.front();
  } else if (ui == "custom") {
    std::string tag = NormalizedLaunchLanguageTag(locale.ui_language_value.value_or(""));
    if (!tag.empty()) values["ui_language"] = std::move(tag);
  } else {
    values["ui_language"] = NormalizedLaunchLanguageTag(ui);
  }

  const auto& geo = fp.geo;
  const std::string geo_mode = geo.mode.value_or("");
  if (geo_mode == "real") {
    values["position"] = kReal;
  } else if (geo_mode == "block") {
    values["position"] = kBlocked;
  } else if (!left_out(geo.mode) && geo.position) {
    std::string position = NormalizedLaunchPosition(LaunchIdentityNumber(geo.position->latitude) + "," +
                                                    LaunchIdentityNumber(geo.position->longitude) + "," +
                                                    LaunchIdentityNumber(geo.position->accuracy));
    if (!position.empty()) values["position"] = std::move(position);
  }

  const std::string permission = geo_mode == "block" ? "block" : geo.permission.value_or("");
  values["location_permission"] = permission == "allow" ? "允许" : permission == "block" ? "禁止" : "询问";
  return record;
}

std::vector<std::string> LaunchEffectiveLocaleChanges(std::string_view stored_identity,
                                                      const chromium::Fingerprint& fp) {
  auto identity = DecodeProfileLaunchIdentity(stored_identity);
  if (!identity.has_value()) return {};
  std::optional<ProfileLaunchLocaleIdentity> previous = identity->locale;
  if (!previous && identity->restore) {
    const auto& restore = *identity->restore;
    previous = restore.runtime_fingerprint ? EffectiveLaunchLocale(true, *restore.runtime_fingerprint)
                                           : EffectiveLaunchLocale(false, restore.fingerprint);
  }
  if (!previous || previous->version != 1) return {};
  const ProfileLaunchLocaleIdentity current = EffectiveLaunchLocale(true, fp);
  std::vector<std::string> changes;
  auto shown = [](const std::string& v) { return v.empty() ? std::string("空") : v; };
  for (const auto& [key, label] : kLaunchLocaleKeys) {
    auto before = previous->values.find(std::string(key));
    auto now = current.values.find(std::string(key));
    if (before == previous->values.end() || now == current.values.end() || before->second == now->second) continue;
    changes.push_back(std::string(label) + " " + shown(before->second) + " → " + shown(now->second));
  }
  return changes;
}

}  // namespace wrenmoor::services
