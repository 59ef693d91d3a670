// The five translation dictionaries, kept as program data. Each is one JSON
// object of string pairs:
//   application.json  Chinese -> English  interface labels and sentences
//   backend.json      Chinese -> English  errors and status messages of the
//                                         services, store, proxy engine and
//                                         kernel runtime
//   check.json        Chinese -> English  pre-launch check, kernel
//                                         installation and update, local API
//                                         service, launch guards
//   interface.json    Chinese -> English  short interface labels
//   english.json      English -> Chinese  English phrases of lower-level code,
//                                         above all error contexts
//                                         ("write configuration file: %w")
#pragma once

#include <span>
#include <string_view>

namespace wrenmoor::i18n {

struct DictionaryFile {
  std::string_view name;  // "backend.json"
  std::string_view text;
};

// Generated at build time from src/i18n/dictionaries/.
std::span<const DictionaryFile> EmbeddedDictionaries();

}  // namespace wrenmoor::i18n
