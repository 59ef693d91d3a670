// What the kernels and extensions pages' views share: texts in a colour
// and size, keyed buttons, boxes, and the base of their dialogs, which
// follow an open flag of a model and rebuild their content on Refresh, or
// only when what they say changes.
#pragma once

#include <QPointer>
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/kernels/kernels_host.h"
#include "gui/kit/color.h"
#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace wrenmoor::gui::kernelviews {

QString Q(std::string_view s);
// A label of `size` px, `weight` and `color`, keyed when `key` is given.
QLabel* Text(QWidget* parent, const std::string& text, double size, Color color, int weight = 400,
             const char* key = nullptr);
Button* Keyed(const char* key, const std::string& label, const icons::LineIcon* icon, int kind, QWidget* parent);
// An icon button whose label is its tooltip too.
IconButton* KeyedIcon(const char* key, const icons::LineIcon& icon, const std::string& label, double size,
                      QWidget* parent);
QHBoxLayout* HBox(QWidget* w, int gap, int h = 0, int v = 0);
QVBoxLayout* VBox(QWidget* w, int gap, int h = 0, int v = 0);

// A dialog of the pages: shown while its model says so, its content
// replaced whole on every refresh; framed like every dialog of the
// application, in a modal panel over the window's shade.
class PageDialog : public QWidget {
 public:
  PageDialog(KernelsHost* host, const char* key, int width, QWidget* parent);
  // The frame it shows in, once it has been shown.
  FloatingModal* modal() const noexcept { return modal_; }

 protected:
  // Asked to close (Cancel, Escape): the model decides.
  virtual void reject() = 0;
  // Shows or hides the dialog; false when it is closed.
  bool Follow(bool open, const KitStyle& style);
  // Hides the dialog.
  void Close();
  // A fresh content holder with a column.
  QVBoxLayout* Rebuild();
  // Whether the content shown was built from `shown` (what it says, in one
  // text) in `style`; if not, that is noted as what is built next. A closed
  // dialog is built again when it opens.
  bool Unchanged(std::string shown, const KitStyle& style);
  bool event(QEvent* event) override;

  KernelsHost* host_;
  QWidget* content_ = nullptr;

 private:
  int width_;
  std::optional<std::pair<std::string, KitStyle>> shown_;
  QPointer<ModalShade> shade_;
  QPointer<FloatingModal> modal_;
};

}  // namespace wrenmoor::gui::kernelviews
