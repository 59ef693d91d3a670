// The translation state and its building blocks, for translate.cpp and its
// tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_map.h"

namespace re2 {
class RE2;
}

namespace wrenmoor::i18n::detail {

// One translation rule built from a dictionary entry with placeholders.
struct MessagePattern {
  std::string source;                          // the dictionary text it was built from
  std::shared_ptr<const re2::RE2> expression;  // the whole source, one lazy capture per placeholder
  std::string output;                          // the target, placeholders still in it
  std::vector<std::string> tokens;             // the source's placeholders in order, "%%" excluded
  std::vector<bool> recursive;                 // per token: its capture is itself a message
  std::vector<std::string> literals;           // the source's text between the captures

  // False when the text cannot match (a cheap check before the expression).
  bool Possible(std::string_view text) const;
};

using TextMap = base::StringMap<std::string>;

// The positions of a pattern list's entries by the first byte of their
// leading literal; entries that start with a capture are in `any`. The
// candidates for a text are its first byte's list merged with `any`.
struct PatternIndex {
  std::vector<std::vector<std::uint32_t>> by_first_byte = std::vector<std::vector<std::uint32_t>>(256);
  std::vector<std::uint32_t> any;
};

struct State {
  TextMap zh_en;                           // Chinese to English
  TextMap en_zh;                           // English to Chinese
  std::vector<MessagePattern> to_english;  // used when translating into English
  std::vector<MessagePattern> to_chinese;  // used when translating into Chinese
  PatternIndex english_index;
  PatternIndex chinese_index;
  // The leading phrases whose Chinese has an English, in table order.
  std::vector<std::pair<std::string, std::string>> prefixes;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<MessagePattern> CompilePattern(std::string_view source, std::string_view target);
// The state from the five dictionaries' pairs, in file order.
State BuildState(const Pairs& application, const Pairs& backend, const Pairs& check, const Pairs& interface,
                 const Pairs& english);
// The state from the embedded dictionaries; aborts when one does not decode.
State LoadCatalog();
const State& GetState();
std::string TranslateText(std::string_view text, std::string_view language, int depth);
std::string TranslateText(const State& state, std::string_view text, std::string_view language, int depth);

}  // namespace wrenmoor::i18n::detail
