// The tag pickers' states and rules without the toolkit: the tag editor of
// one profile, the toolbar's tag filter, the tag manager with its delete
// confirmation, the options a picker offers and how many chips fit the
// tags cell's two rows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/profiles/filters.h"

namespace wrenmoor::gui::profiles {

// What a picker offers: the cleaned union of the loaded profiles' tags and
// its own chosen ones in the pickers' order, the ones that match the
// search, and whether the typed tag may be created.
struct TagOptions {
  std::vector<std::string> options;
  std::vector<std::string> visible;
  std::string typed;
  bool create = false;
};
// `locale`: the interface locale ("en", "zh-Hans").
TagOptions TagPickerOptions(const std::vector<std::string>& all, const std::vector<std::string>& chosen,
                            std::string_view query, std::string_view locale);

// The editor of one profile's tags.
struct TagEditor {
  bool open = false;
  std::string owner;
  std::vector<std::string> draft;
  std::string query;
  bool saving = false;
  std::string err;

  // Opens on a profile's tags (cleaned).
  void Open(const std::string& id, const std::vector<std::string>& tags);
  // The search text trimmed.
  std::string Typed() const;
  // Removes the tag from the draft or appends it; the search and the error
  // are cleared. Nothing while saving.
  void Toggle(const std::string& tag);
  // Adds the typed tag (if any) and empties the search. Nothing while saving.
  void AddTyped();
  // The list to store: the draft and a tag still typed. None while saving.
  std::optional<std::vector<std::string>> BeginSave();
  // The save's end: closed on success, else the error's display text (the
  // catalog's when blank) with the draft and search kept.
  void Saved(const base::Error& error, std::string_view text);
  // Cancel, the manage button or a dismissal: refused while saving.
  bool Close();
};

// The toolbar's tag filter: the flyout and its search; the selection is
// the page's.
struct TagFilter {
  bool open = false;
  std::string query;

  // The button: opening empties the search.
  void Click();
};
// The selection with the tag removed (order kept) or appended.
std::vector<std::string> ToggleTag(const std::vector<std::string>& selection, const std::string& tag);
// The filter button's label ("Tags", or the first two tags) and the count
// of the badge after it (0: none).
struct TagFilterLabel {
  std::string text;
  std::size_t more = 0;
};
TagFilterLabel FilterLabel(const std::vector<std::string>& selection);

// The tag manager and its delete confirmation.
struct TagManager {
  bool open = false;
  std::string query;
  std::optional<TagUsage> pending;
  bool confirm = false;
  bool deleting = false;
  std::string err;

  void Open();
  // A confirmation is shown or a deletion runs.
  bool Busy() const { return pending.has_value() || deleting; }
  // Close, the footer's close and a dismissal: refused while busy.
  bool Close();
  // A row's delete button.
  void Ask(const TagUsage& usage);
  // Cancel or a dismissal of the confirmation: refused while deleting.
  bool Cancel();
  // The tag to delete; none without a pending tag or while deleting.
  std::optional<std::string> BeginDelete();
  // The deletion's end: the confirmation goes on success, else it shows the
  // error's display text (the catalog's when blank).
  void Deleted(const base::Error& error, std::string_view text);
};
// The usages whose lower-case label holds the trimmed, lower-cased search.
std::vector<TagUsage> FilterUsages(const std::vector<TagUsage>& usages, std::string_view query);

// How many of a tags cell's chips are shown. `text_widths`: each tag's text
// measured at the chips' size; `width`: the cell's width in the previous
// layout (0 before the first); `overflow`: the width of "+" and the number
// of tags; `limit`: the count shown before the first layout.
std::size_t PackedTagChips(const std::vector<float>& text_widths, float width, float overflow, std::size_t limit);

}  // namespace wrenmoor::gui::profiles
