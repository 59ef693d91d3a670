/*
 * Fits a toolbar row to its width in two ways: GlassHeaderLayout collapses or expands one thing
 * per frame, and WrapRow breaks a row into lines. A frame calls Begin, then Control and Input for
 * each child, then End; after the layout, Fit gets the measured right edges. The compact flags
 * live in the caller's HeaderControl objects, which are held by pointer and so must outlive their
 * registration, while each item keeps a copy of the flag it was built with. Fit and Exhausted
 * compare the two to tell whether the measured layout is current.
 */
#include "gui/kit/header_layout.h"

#include <algorithm>

namespace wrenmoor::gui {

// The hyphen is part of the match and case counts, so "newer", "renew" and "New" are not primary.
bool GlassPrimaryAction(std::string_view key) {
  return key == "new" || key == "add" || key == "save" || key.starts_with("new-") || key.ends_with("-new") ||
         key.ends_with("-new-group");
}

void GlassHeaderLayout::Begin() {
  // After the swap items_ holds the list from two frames ago, so it must be cleared; swapping also
  // lets both vectors keep their storage.
  std::swap(items_, previous_);
  std::swap(inputs_, previous_inputs_);
  items_.clear();
  inputs_.clear();
}

bool GlassHeaderLayout::Control(HeaderControl& control, int priority, std::string label) {
  items_.push_back(HeaderItem{&control, priority, control.compact, std::move(label)});
  return control.compact;
}

void GlassHeaderLayout::Input(const void* handle, double minimum, bool search) {
  inputs_.push_back(HeaderInput{handle, minimum, search});
}

bool GlassHeaderLayout::End(double font_size) {
  // Leaves out compact on purpose: Fit changes it between frames, and comparing it would reset the
  // row after every collapse, so it would never settle.
  auto same_items = [](const HeaderItem& a, const HeaderItem& b) {
    return a.control == b.control && a.priority == b.priority && a.label == b.label;
  };
  const bool changed = inputs_ != previous_inputs_ || !std::ranges::equal(items_, previous_, same_items);
  bool reset = false;
  if (changed || font_size != font_size_) {
    if (search_narrow_) {
      search_narrow_ = false;
      reset = true;
    }
    for (HeaderItem& item : items_) {
      if (item.control->compact) {
        item.control->compact = false;
        reset = true;
      }
    }
  }
  font_size_ = font_size;
  // Taken after the reset, because InputMinimum uses the new value in this frame's layout. The
  // items keep their old compact copies, so Fit waits a frame after a control was reset.
  search_built_ = search_narrow_;
  return reset;
}

// Works in two passes: the first assigns lines, widths and x with stretches at zero width, the
// second hands out leftover room and sets y. An empty list still gives one line, of height 0.
WrapResult WrapRow(std::span<const WrapItem> items, double width, double gap) {
  WrapResult out;
  out.items.resize(items.size());
  struct Line {
    std::vector<std::size_t> members;
    double used = 0;
    bool has_item = false;
    double height = 0;
  };
  std::vector<Line> lines(1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WrapItem& item = items[i];
    WrapPlacement& place = out.items[i];
    Line* line = &lines.back();
    if (item.spacer) {
      // Spacers stay on the line they follow: only an item opens a line.
      place.width = item.stretch ? 0 : item.width;
    } else {
      place.width = width > 0 ? std::min(item.width, width) : item.width;
      place.height = item.height;
      const double before = line->has_item ? gap : 0;
      // A line's first member never wraps, so an oversized item cannot leave an empty line behind.
      // The 0.5 absorbs rounding: two items of 100 with a gap of 8 need 208, which fits 208 but
      // not 207.
      if (!line->members.empty() && line->used + before + place.width > width + 0.5) {
        lines.emplace_back();
        line = &lines.back();
      }
      if (line->has_item) line->used += gap;
      line->has_item = true;
      line->height = std::max(line->height, place.height);
    }
    place.x = line->used;
    line->used += place.width;
    place.line = static_cast<int>(lines.size()) - 1;
    line->members.push_back(i);
  }
  double top = 0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    Line& line = lines[l];
    int stretches = 0;
    for (std::size_t i : line.members) stretches += items[i].stretch ? 1 : 0;
    // Items of 60 and 100 around a stretch use 60 + 8 + 100 = 168, so at width 300 the stretch
    // gets 132 and what follows it moves right by as much.
    const double leftover = std::max(0.0, width - line.used);
    double shift = 0;
    for (std::size_t i : line.members) {
      WrapPlacement& place = out.items[i];
      place.x += shift;
      if (items[i].stretch && stretches > 0) {
        place.width = leftover / stretches;
        shift += place.width;
      }
      if (items[i].spacer) place.height = line.height;
      place.y = top + (line.height - place.height) / 2;
    }
    top += line.height;
    if (l + 1 < lines.size()) top += gap;
  }
  out.lines = static_cast<int>(lines.size());
  out.height = top;
  return out;
}

bool GlassHeaderLayout::Exhausted() const {
  if (search_built_ != search_narrow_) return false;
  for (const HeaderItem& item : items_) {
    if (item.compact != item.control->compact) return false;
    // Only priorities 0 to 2 can collapse; a control with another value, such as -1, does not hold
    // this back.
    if (item.priority >= 0 && item.priority <= 2 && !item.control->compact) return false;
  }
  const bool has_search = std::ranges::any_of(inputs_, [](const HeaderInput& in) { return in.search; });
  return !has_search || search_narrow_;
}

double GlassHeaderLayout::InputMinimum(const HeaderInput& input) const {
  return input.search && search_narrow_ ? kNarrowSearchMinimum : input.minimum;
}

bool GlassHeaderLayout::Fit(double row_left, double row_width, double reserve, std::span<const double> item_rights,
                            std::span<const double> input_rights) {
  const double w = row_width;
  if (w <= 0) return false;
  // The layout does not show the current state yet.
  if (search_built_ != search_narrow_) return false;
  for (const HeaderItem& item : items_) {
    if (item.compact != item.control->compact) return false;
  }
  double right = row_left;
  for (double r : item_rights) right = std::max(right, r);
  for (double r : input_rights) right = std::max(right, r);
  // Positive when the rightmost edge reaches into the reserve kept free at the row's end.
  const double overflow = right - (row_left + w - reserve);
  if (overflow > 0.5) {
    for (int priority = 0; priority <= 2; ++priority) {
      for (HeaderItem& item : items_) {
        if (item.priority != priority || item.control->compact) continue;
        item.control->compact = true;
        // Width plus overflow is where the row would fit again; the extra 24 stops it flickering
        // between both forms. Collapsed at 558 with 30 over, the control returns only above 612.
        item.control->expand_above = w + overflow + 24;
        return true;
      }
    }
    if (search_narrow_) return false;
    for (const HeaderInput& input : inputs_) {
      if (!input.search) continue;
      search_narrow_ = true;
      search_expand_above_ = w + overflow + 24;
      return true;
    }
    return false;
  }
  // The search field narrows last and so recovers first; until it does, no control expands.
  if (search_narrow_) {
    if (w > search_expand_above_) {
      search_narrow_ = false;
      return true;
    }
    return false;
  }
  // Runs against the collapse order. A control whose own width is not yet passed is skipped, and
  // the search goes on to the others.
  for (int priority = 2; priority >= 0; --priority) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->priority != priority || !it->control->compact || it->control->expand_above >= w) continue;
      it->control->compact = false;
      return true;
    }
  }
  return false;
}

}  // namespace wrenmoor::gui
