// Formatting a key in a requested locale:
//  1. candidate files: the requested locale and its parents, the catalog
//     locale that best matches the requested one (CLDR language matching)
//     and its parents, then the source locale;
//  2. the first candidate that holds a parsable message for the key supplies
//     it; with none, the key itself is the text;
//  3. "{name}" takes its argument: a text as it is, a number in the requested
//     locale's decimal format with digit grouping, a boolean as "true" or
//     "false"; an argument missing from the map is written back as "{name}";
//  4. a plural argument picks "=N" when the number equals N, otherwise the
//     CLDR cardinal category of the number in the supplying file's language,
//     falling back to "other"; "#" is the number in the requested locale's
//     format. A text argument selects "other" and "#" shows the text.
// Each file is parsed once, on first use.
#include "locales/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "base/string_map.h"
#include "locales/message_syntax.h"

namespace wrenmoor::locales {
namespace {

struct ParsedMessage {
  MessageParts parts;
  bool literal = false;  // the text has no arguments: `text` is the result
  std::string text;
};

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The canonical form of a tag ("ZH-hans" gives "zh-Hans"); empty when the
// tag is empty, ill-formed or "und".
std::string CanonicalTag(std::string_view tag) {
  if (tag.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
  if (U_FAILURE(status) || loc.isBogus()) return {};
  std::string out = loc.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || out == "und") return {};
  return out;
}

// The tag and its parents by truncation: "zh-Hans-CN", "zh-Hans", "zh".
void AppendWithParents(std::string tag, std::vector<std::string>& out) {
  while (!tag.empty()) {
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    std::size_t dash = tag.rfind('-');
    if (dash == std::string::npos) break;
    tag.resize(dash);
  }
}

class File {
 public:
  File(std::string tag, std::string_view bytes) : tag_(std::move(tag)), bytes_(bytes) {}

  const std::string& tag() const { return tag_; }

  const ParsedMessage* Find(std::string_view key) const {
    std::call_once(once_, [this] { Load(); });
    auto it = messages_.find(key);
    return it == messages_.end() ? nullptr : &it->second;
  }

  const icu::PluralRules* plural_rules() const {
    std::call_once(once_, [this] { Load(); });
    return plural_.get();
  }

 private:
  void Load() const {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(tag_, status);
    if (U_SUCCESS(status)) {
      plural_.reset(icu::PluralRules::forLocale(loc, status));
      if (U_FAILURE(status)) plural_.reset();
    }
    nlohmann::json doc = nlohmann::json::parse(bytes_.begin(), bytes_.end(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return;
    for (auto& [name, value] : doc.items()) {
      if (name.starts_with("@") || !value.is_string()) continue;
      auto parsed = ParseMessage(value.get_ref<const std::string&>());
      if (!parsed) continue;
      ParsedMessage msg;
      if (parsed->empty() || (parsed->size() == 1 && parsed->front().kind == MessagePart::Kind::kText)) {
        msg.literal = true;
        if (!parsed->empty()) msg.text = parsed->front().text;
      } else {
        msg.parts = std::move(*parsed);
      }
      messages_.emplace(name, std::move(msg));
    }
  }

  std::string tag_;
  std::string_view bytes_;
  mutable std::once_flag once_;
  mutable base::StringMap<ParsedMessage> messages_;
  mutable std::unique_ptr<icu::PluralRules> plural_;
};

// What formatting in one requested locale needs: the candidate files in
// order and the requested locale's number format.
struct Chain {
  std::vector<const File*> files;
  icu::number::LocalizedNumberFormatter numbers;
};

const NamedArg* FindArg(std::span<const NamedArg> args, std::string_view name) {
  for (const auto& a : args) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string NumberText(const Chain& chain, const Arg& arg) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString s;
  if (const auto* i = arg.integer()) {
    s = chain.numbers.formatInt(*i, status).toString(status);
  } else if (const auto* d = arg.floating()) {
    s = chain.numbers.formatDouble(*d, status).toString(status);
  }
  if (U_FAILURE(status)) {
    if (const auto* i = arg.integer()) return std::to_string(*i);
    return std::to_string(*arg.floating());
  }
  return Utf8(s);
}

std::string ArgText(const Chain& chain, const Arg& arg) {
  if (const auto* t = arg.text()) return std::string(*t);
  if (const auto* b = arg.boolean()) return *b ? "true" : "false";
  return NumberText(chain, arg);
}

double NumberValue(const Arg& arg) {
  if (const auto* i = arg.integer()) return static_cast<double>(*i);
  return *arg.floating();
}

void Render(const MessageParts& parts, std::span<const NamedArg> args, const Chain& chain,
            const icu::PluralRules* rules, const std::string* number_sign, std::string& out) {
  for (const auto& p : parts) {
    switch (p.kind) {
      case MessagePart::Kind::kText:
        out += p.text;
        break;
      case MessagePart::Kind::kNumberSign:
        if (number_sign) {
          out += *number_sign;
        } else {
          out += '#';
        }
        break;
      case MessagePart::Kind::kArgument: {
        const NamedArg* a = FindArg(args, p.text);
        if (a == nullptr) {
          out += '{';
          out += p.text;
          out += '}';
        } else {
          out += ArgText(chain, a->value);
        }
        break;
      }
      case MessagePart::Kind::kPlural: {
        const NamedArg* a = FindArg(args, p.text);
        if (a == nullptr) {
          out += '{';
          out += p.text;
          out += '}';
          break;
        }
        const PluralCase* chosen = nullptr;
        std::string selector = "other";
        if (a->value.is_number()) {
          double x = NumberValue(a->value);
          for (const auto& c : p.cases) {
            if (c.selector.starts_with("=") && std::strtod(c.selector.c_str() + 1, nullptr) == x) {
              chosen = &c;
              break;
            }
          }
          if (chosen == nullptr && rules != nullptr) selector = Utf8(rules->select(x));
        }
        if (chosen == nullptr) {
          for (const auto& c : p.cases) {
            if (c.selector == selector) chosen = &c;
          }
        }
        if (chosen == nullptr) {
          for (const auto& c : p.cases) {
            if (c.selector == "other") chosen = &c;
          }
        }
        if (chosen == nullptr) break;
        std::string sign = ArgText(chain, a->value);
        Render(chosen->parts, args, chain, rules, &sign, out);
        break;
      }
    }
  }
}

constexpr std::size_t kMaxCachedLocales = 64;

}  // namespace

struct Catalog::Impl {
  std::string source;
  std::vector<std::string> languages;
  std::vector<std::unique_ptr<File>> files;
  std::unordered_map<std::string, const File*> by_tag;
  std::vector<icu::Locale> supported;
  std::unique_ptr<icu::LocaleMatcher> matcher;

  mutable std::shared_mutex mu;
  mutable base::StringMap<std::shared_ptr<const Chain>> chains;

  std::string BestMatch(std::string_view canonical) const {
    if (canonical.empty() || !matcher) return source;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale desired = icu::Locale::forLanguageTag(std::string(canonical), status);
    if (U_FAILURE(status)) return source;
    const icu::Locale* best = matcher->getBestMatch(desired, status);
    if (U_FAILURE(status) || best == nullptr) return source;
    return best->toLanguageTag<std::string>(status);
  }

  std::shared_ptr<const Chain> MakeChain(std::string_view locale) const {
    std::string canonical = CanonicalTag(locale);
    std::vector<std::string> tags;
    AppendWithParents(canonical, tags);
    AppendWithParents(BestMatch(canonical), tags);
    AppendWithParents(source, tags);
    std::vector<const File*> chain_files;
    for (const auto& t : tags) {
      if (auto it = by_tag.find(t); it != by_tag.end()) chain_files.push_back(it->second);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale number_locale =
        canonical.empty() ? icu::Locale::getRoot() : icu::Locale::forLanguageTag(canonical, status);
    if (U_FAILURE(status)) number_locale = icu::Locale::getRoot();
    return std::make_shared<const Chain>(
        Chain{std::move(chain_files), icu::number::NumberFormatter::withLocale(number_locale)});
  }

  std::shared_ptr<const Chain> Resolve(std::string_view locale) const {
    {
      std::shared_lock lock(mu);
      if (auto it = chains.find(locale); it != chains.end()) return it->second;
    }
    auto chain = MakeChain(locale);
    std::unique_lock lock(mu);
    if (chains.size() < kMaxCachedLocales) chains.emplace(std::string(locale), chain);
    return chain;
  }
};

Catalog::Catalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Catalog::~Catalog() = default;

base::Result<std::shared_ptr<const Catalog>> Catalog::Build(std::span<const CatalogFileData> files,
                                                            std::string_view source_locale) {
  auto impl = std::make_unique<Impl>();
  impl->source = CanonicalTag(source_locale);
  if (impl->source.empty())
    return base::Fail(base::Error::New("catalog: invalid source locale \"" + std::string(source_locale) + "\""));
  for (const auto& f : files) {
    std::string_view name = f.name;
    std::string tag = name.ends_with(".json") ? CanonicalTag(name.substr(0, name.size() - 5)) : std::string();
    if (tag.empty()) {
      return base::Fail(
          base::Error::New("catalog: file \"" + std::string(name) + "\" is not named after a language tag"));
    }
    if (impl->by_tag.contains(tag)) {
      return base::Fail(base::Error::New("catalog: two files for the locale \"" + tag + "\""));
    }
    impl->files.push_back(std::make_unique<File>(tag, f.bytes));
    impl->by_tag.emplace(tag, impl->files.back().get());
  }
  if (!impl->by_tag.contains(impl->source)) {
    return base::Fail(base::Error::New("catalog: no file for the source locale \"" + impl->source + "\""));
  }
  impl->languages.push_back(impl->source);
  std::vector<std::string> others;
  for (const auto& [tag, file] : impl->by_tag) {
    if (tag != impl->source) others.push_back(tag);
  }
  std::sort(others.begin(), others.end());
  impl->languages.insert(impl->languages.end(), others.begin(), others.end());

  UErrorCode status = U_ZERO_ERROR;
  for (const auto& tag : impl->languages) impl->supported.push_back(icu::Locale::forLanguageTag(tag, status));
  if (U_FAILURE(status)) return base::Fail(base::Error::New("catalog: cannot read the locale tags"));
  impl->matcher =
      std::make_unique<icu::LocaleMatcher>(icu::LocaleMatcher::Builder()
                                               .setSupportedLocales(impl->supported.begin(), impl->supported.end())
                                               .setDefaultLocale(&impl->supported.front())
                                               .build(status));
  if (U_FAILURE(status))
    return base::Fail(base::Error::New(std::string("catalog: language matcher: ") + u_errorName(status)));
  return std::shared_ptr<const Catalog>(new Catalog(std::move(impl)));
}

const std::vector<std::string>& Catalog::Languages() const { return impl_->languages; }

std::string Catalog::Format(std::string_view locale, std::string_view key, std::span<const NamedArg> args) const {
  auto chain = impl_->Resolve(locale);
  for (const File* file : chain->files) {
    const ParsedMessage* msg = file->Find(key);
    if (msg == nullptr) continue;
    if (msg->literal) return msg->text;
    std::string out;
    Render(msg->parts, args, *chain, file->plural_rules(), nullptr, out);
    return out;
  }
  return std::string(key);
}

std::string Catalog::MatchLanguage(std::span<const std::string> preferred) const {
  std::vector<icu::Locale> desired;
  for (const auto& p : preferred) {
    std::string canonical = CanonicalTag(p);
    if (canonical.empty()) continue;
    UErrorCode status = U_ZERO_ERROR;
    desired.push_back(icu::Locale::forLanguageTag(canonical, status));
    if (U_FAILURE(status)) desired.pop_back();
  }
  if (desired.empty()) return impl_->source;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::iterator> it(desired.begin(), desired.end());
  const icu::Locale* best = impl_->matcher->getBestMatch(it, status);
  if (U_FAILURE(status) || best == nullptr) return impl_->source;
  return best->toLanguageTag<std::string>(status);
}

const Catalog& Registered() {
  static const std::shared_ptr<const Catalog> catalog = [] {
    auto built = Catalog::Build(EmbeddedCatalogFiles(), "en");
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().message().c_str());
      std::abort();
    }
    return *built;
  }();
  return *catalog;
}

std::string LanguageName(std::string_view tag) {
  std::string canonical = CanonicalTag(tag);
  if (canonical.empty()) return std::string(tag);
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(canonical, status);
  if (U_FAILURE(status)) return std::string(tag);
  icu::UnicodeString name;
  loc.getDisplayName(loc, name);
  return Utf8(name);
}

}  // namespace wrenmoor::locales
