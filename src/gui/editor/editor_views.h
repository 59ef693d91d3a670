// The small kit the profile editor's views share: texts, sizes, the
// editor's buttons and text areas and its input look.
#pragma once

#include <QBoxLayout>
#include <QMargins>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/kit/widgets.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {
class FloatingModal;
}

namespace wrenmoor::gui::editor_views {

inline QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A style-sheet size: whole pixels, at least 1.
int Px(double size);

void Colour(QLabel* label, Color color);

// The first `limit` code points of UTF-8 text.
std::string CutCodePoints(const std::string& text, std::size_t limit);
std::size_t CodePoints(std::string_view text);

// An editor button keyed `key` of the kit's `kind`.
Button* EditorButton(const std::string& key, const std::string& label, const icons::LineIcon* icon, int kind,
                     QWidget* parent);

// A text area of the editor's input look at a fixed height; `monospace`:
// the system's fixed font.
QPlainTextEdit* EditorArea(const std::string& key, const std::string& placeholder, int height, bool monospace,
                           QWidget* parent);

// A sub-dialog's panel, `width` wide up to 96 % of the window, laid out as a
// header keyed "header" over a body keyed "body". The header is in the
// panel's column with the close button keyed `close_key` (the x at 18 in
// 28 x 28) at the end of its row: the titles are inserted before it. The
// body is the caller's to place, in the column or in a scroll area.
struct DialogFrame {
  QVBoxLayout* column;
  QFrame* header;
  QHBoxLayout* header_row;
  QWidget* body;
  QVBoxLayout* body_column;
};
DialogFrame EditorDialogFrame(FloatingModal* modal, int width, const QMargins& header, const QMargins& body,
                              int body_spacing, const std::string& close_key, std::function<void()> close);

// A scroll area that shows what is behind it.
void Transparent(QScrollArea* area);

// The input look of line edits and text areas: surface, control border,
// the accent border while focused.
QString InputStyle(const KitStyle& style);

// The content column of a labelled row: its controls start at the start
// of the column however narrow their maximum width (a box layout would
// centre them), and no control's maximum width narrows the row (which the
// tab would then centre, label and all).
class FieldColumn : public QVBoxLayout {
 public:
  void setGeometry(const QRect& rect) override;
  QSize maximumSize() const override;
};

// A tab's labelled row keyed "field-" + `key`: the label 100 wide at the
// start, the row's content column beside it.
QWidget* LabelledRow(QWidget* parent, const KitStyle& style, const std::string& key, const std::string& label,
                     QVBoxLayout** content);

// The editor's switch tint: while enabled, the track mixed 8% toward the
// theme text colour under the pointer, 12% while pressed.
void TintSwitch(SettingSwitch* button);

// A segmented choice of (value, label) options keyed "seg-" + `key`; the
// first segment shows when no option has the value. `picked` runs with a
// value other than `current`. The tooltip is the help text of the key's
// current value, where the key has help texts.
SegmentedControl* OptionSegment(QWidget* parent, const std::string& key, const std::string& current,
                                const std::vector<std::pair<std::string, std::string>>& options, bool disabled,
                                std::function<void(const std::string&)> picked);

}  // namespace wrenmoor::gui::editor_views
