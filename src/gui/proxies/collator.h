// The string order of the proxies page's lists and the sort keys it is
// compared by.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wrenmoor::gui::proxies {

// A locale's string order for display lists: case-insensitive, digit runs
// compared as numbers ("node 2" before "node 10").
class Collator {
 public:
  // English for "en", Simplified Chinese for any other language.
  explicit Collator(std::string_view backend_language);
  ~Collator();
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;

  // Bytes that compare (as bytes) in the collator's order.
  std::string SortKey(std::string_view utf8) const;
  int Compare(std::string_view a, std::string_view b) const;
  bool english() const noexcept { return english_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool english_;
};

}  // namespace wrenmoor::gui::proxies
