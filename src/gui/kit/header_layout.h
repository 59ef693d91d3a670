// The adaptive header row of a page toolbar, as plain state: the controls
// and inputs registered while the row's children are built, the reset when
// that set changes, and the fit step after each layout, which collapses one
// control (or narrows the search field) when the row overflows and expands
// one again when room returns.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace wrenmoor::gui {

// A window is wide enough for adaptive header rows from this width on.
inline constexpr double kAdaptiveHeaderWidth = 1100;
inline bool AdaptiveHeader(double content_width) { return content_width >= kAdaptiveHeaderWidth; }

// True for the keys of a page's primary actions: "new", "add", "save", and
// keys beginning with "new-" or ending with "-new" or "-new-group".
bool GlassPrimaryAction(std::string_view key);

// The state a collapsible control keeps between frames (expanded at first).
struct HeaderControl {
  bool compact = false;
  double expand_above = 0;
};

struct HeaderItem {
  HeaderControl* control = nullptr;
  int priority = 0;
  bool compact = false;  // the control's state when it was declared
  std::string label;
  bool operator==(const HeaderItem&) const = default;
};

struct HeaderInput {
  const void* handle = nullptr;
  double minimum = 0;
  bool search = false;
  bool operator==(const HeaderInput&) const = default;
};

// Below the adaptive width a header row wraps: its items keep their widths
// (never wider than the row) and fill lines from the start, `gap` apart
// both ways; a line as tall as its tallest item, each item centred in it.
struct WrapItem {
  double width = 0;
  double height = 0;
  bool spacer = false;   // fixed room or a stretch: no gaps around it; it
                         // stays on the line it follows
  bool stretch = false;  // a spacer that takes what its line leaves over
};

struct WrapPlacement {
  double x = 0, y = 0, width = 0, height = 0;
  int line = 0;
};

struct WrapResult {
  std::vector<WrapPlacement> items;
  int lines = 0;
  double height = 0;  // of all lines and the gaps between them
};

WrapResult WrapRow(std::span<const WrapItem> items, double width, double gap);

inline constexpr double kSearchMinimum = 180;
inline constexpr double kNarrowSearchMinimum = 120;

class GlassHeaderLayout {
 public:
  // Starts declaring the row's children: the current lists become the
  // previous ones.
  void Begin();
  // Registers a collapsible control and returns whether it is compact.
  bool Control(HeaderControl& control, int priority, std::string label);
  void Input(const void* handle, double minimum, bool search);
  // Ends the declaration; when the registered set or the font size changed,
  // the row goes back to its expanded form. Returns whether that reset
  // changed anything (another frame is needed).
  bool End(double font_size);

  // The minimum width an input gets in this frame.
  double InputMinimum(const HeaderInput& input) const;

  // The decision after a layout: `item_rights` and `input_rights` are the
  // right edges of the registered controls and inputs, in order. True when
  // one step was taken and another frame is needed.
  bool Fit(double row_left, double row_width, double reserve, std::span<const double> item_rights,
           std::span<const double> input_rights);

  // True when the layout shows the current state and nothing is left to
  // give: every collapsible control is compact and the search field (if
  // any) narrowed. A row that still overflows then wraps.
  bool Exhausted() const;

  const std::vector<HeaderItem>& items() const noexcept { return items_; }
  const std::vector<HeaderInput>& inputs() const noexcept { return inputs_; }
  bool search_narrow() const noexcept { return search_narrow_; }

 private:
  std::vector<HeaderItem> items_, previous_;
  std::vector<HeaderInput> inputs_, previous_inputs_;
  double font_size_ = 0;
  bool search_narrow_ = false;
  bool search_built_ = false;
  double search_expand_above_ = 0;
};

}  // namespace wrenmoor::gui
