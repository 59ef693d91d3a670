#include "gui/profiles/filters.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "chromium/fingerprint.h"
#include "jsonutil/record.h"

namespace wrenmoor::gui::profiles {

struct Collator::Impl {
  std::unique_ptr<icu::Collator> icu;
};

Collator::Collator(std::string_view language, bool fold) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
  status = U_ZERO_ERROR;
  impl_->icu.reset(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !impl_->icu) {
    status = U_ZERO_ERROR;
    impl_->icu.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (fold && impl_->icu) {
    impl_->icu->setStrength(icu::Collator::SECONDARY);
    status = U_ZERO_ERROR;
    impl_->icu->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
}

Collator::~Collator() = default;
Collator::Collator(Collator&&) noexcept = default;
Collator& Collator::operator=(Collator&&) noexcept = default;

int Collator::Compare(std::string_view a, std::string_view b) const {
  if (!impl_->icu) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      impl_->icu->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                              icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

const Collator& GroupCollator::For(std::string_view backend_language) {
  const bool english = backend_language == "en";
  if (!collator_ || english != english_) {
    collator_ = std::make_unique<Collator>(english ? "en" : "zh", true);
    english_ = english;
  }
  return *collator_;
}

namespace {

std::optional<chromium::DeviceDetails> DetailsOf(const db::Profile& profile, const chromium::Fingerprint& fp) {
  if (profile.device_details) {
    auto decoded = jsonutil::Decode<chromium::DeviceDetails>(profile.device_details->json);
    if (decoded) return *decoded;
  }
  return fp.hardware.device_details;
}

}  // namespace

std::string KernelMajorOf(const chromium::Version& kernel) {
  if (kernel.major > 0) return std::to_string(kernel.major);
  const std::string& selected = kernel.selected_version;
  return selected.substr(0, selected.find('.'));
}

std::string ProfileKernelMajor(const db::Profile& profile) {
  auto fp = chromium::DecodeFingerprintSections(profile.fingerprint.json, {"kernel"});
  return fp ? KernelMajorOf(fp->kernel) : std::string();
}

std::string ProfileSearchText(const db::Profile& profile) {
  auto decoded = chromium::DecodeFingerprintSections(profile.fingerprint.json, {"kernel", "identity", "hardware"});
  return ProfileSearchTextOf(profile, decoded ? *decoded : chromium::Fingerprint{});
}

std::string ProfileSearchTextOf(const db::Profile& profile, const chromium::Fingerprint& fp) {
  std::vector<std::string> parts;
  parts.push_back(profile.display_id > 0 ? "#" + std::to_string(profile.display_id) : "—");
  parts.push_back(std::to_string(profile.display_id));
  parts.push_back(profile.name);
  parts.emplace_back("Chromium");
  parts.push_back(KernelMajorOf(fp.kernel));
  parts.push_back(fp.kernel.selected_version);
  parts.push_back(fp.kernel.full_version);
  const std::string os = fp.identity.os.value_or("");
  if (os.empty()) {
    parts.emplace_back();
  } else {
    const std::string version = fp.identity.os_version.value_or("");
    parts.push_back(os + ":" + (version.empty() ? "all" : version));
  }
  parts.push_back(fp.identity.resolved_system_version.value_or(""));
  if (auto details = DetailsOf(profile, fp)) {
    const std::string model_text = details->marketing_model.value_or("");
    const std::string_view model = base::TrimSpace(model_text);
    if (!model.empty()) {
      parts.emplace_back(model);
      parts.emplace_back(base::TrimSpace(details->chip.value_or("")));
    }
  }
  if (profile.tags) parts.insert(parts.end(), profile.tags->begin(), profile.tags->end());
  parts.push_back(profile.notes);
  return base::ToLower(base::Join(parts, " "));
}

int TagRank(std::string_view tag) {
  std::string_view rest = tag;
  while (!rest.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    rest.remove_prefix(d.size == 0 ? 1 : d.size);
    const auto c = static_cast<UChar32>(d.rune);
    if (u_isdigit(c)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(c, &status) == USCRIPT_HAN && u_isalpha(c)) return 1;
    if (u_isalpha(c)) return 2;
  }
  return 0;
}

namespace {

// One tag collator per language, made on first use.
const Collator& TagCollator(std::string_view language) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Collator>, std::less<>> collators;
  std::lock_guard lock(mu);
  auto it = collators.find(language);
  if (it == collators.end()) {
    it = collators.emplace(std::string(language), std::make_unique<Collator>(language, false)).first;
  }
  return *it->second;
}

}  // namespace

void SortTagOptions(std::vector<std::string>& tags, std::string_view locale) {
  const bool chinese = locale.starts_with("zh");
  const Collator& collator = TagCollator(locale.empty() ? "en" : locale);
  if (!chinese) {
    std::stable_sort(tags.begin(), tags.end(),
                     [&](const std::string& a, const std::string& b) { return collator.Compare(a, b) < 0; });
    return;
  }
  std::vector<std::pair<int, std::string>> ranked;
  ranked.reserve(tags.size());
  for (auto& tag : tags) ranked.emplace_back(TagRank(tag), std::move(tag));
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return collator.Compare(a.second, b.second) < 0;
  });
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = std::move(ranked[i].second);
}

std::vector<std::string> FilterTags(const std::vector<std::string>& tags, std::string_view search) {
  const std::string query = base::ToLower(base::TrimSpace(search));
  if (query.empty()) return tags;
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    if (base::ToLower(tag).find(query) != std::string::npos) out.push_back(tag);
  }
  return out;
}

}  // namespace wrenmoor::gui::profiles
