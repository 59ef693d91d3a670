// The UI message catalog: locale files of messages looked up by key, with
// the source locale as the last fallback. Built once; afterwards immutable
// and safe to format from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "locales/arg.h"

namespace wrenmoor::locales {

// One catalog file: its name ("<tag>.json") and its bytes.
struct CatalogFileData {
  std::string_view name;
  std::string_view bytes;
};

class Catalog {
 public:
  // Fails when no file is named after the source locale or a file is not
  // named after a locale tag. A file that is not a JSON object is accepted
  // and contributes no messages.
  static base::Result<std::shared_ptr<const Catalog>> Build(std::span<const CatalogFileData> files,
                                                            std::string_view source_locale = "en");
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The catalog's locales: the source locale first, then the others sorted.
  const std::vector<std::string>& Languages() const;

  // The message of `key` formatted for `locale` (see Format rules in
  // catalog.cpp): the requested locale and its parents, then the best
  // matching catalog locale and its parents, then the source locale; the
  // key itself when no file holds it.
  std::string Format(std::string_view locale, std::string_view key, std::span<const NamedArg> args = {}) const;
  std::string Format(std::string_view locale, std::string_view key, std::initializer_list<NamedArg> args) const {
    return Format(locale, key, std::span<const NamedArg>(args.begin(), args.size()));
  }

  // The catalog locale that best matches the preferred languages (most
  // preferred first); the source locale when none matches.
  std::string MatchLanguage(std::span<const std::string> preferred) const;

  struct Impl;

 private:
  explicit Catalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program's catalog, built from the embedded files on first use. The
// process aborts when it cannot be built.
const Catalog& Registered();

// The embedded catalog files (generated at build time).
std::span<const CatalogFileData> EmbeddedCatalogFiles();

// A language's name in that language ("English", "中文（简体）").
std::string LanguageName(std::string_view tag);

}  // namespace wrenmoor::locales
