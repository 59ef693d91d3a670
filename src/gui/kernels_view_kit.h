// What the kernels and extensions pages' views share: texts in a colour
// and size, keyed buttons, boxes, and the base of their dialogs, which
// follow an open flag of a model and rebuild their content on Refresh.
#pragma once

#include <QDialog>
#include <QString>
#include <string>
#include <string_view>

#include "gui/color.h"
#include "gui/kernels_host.h"
#include "gui/widgets.h"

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
// replaced whole on every refresh.
class PageDialog : public QDialog {
 public:
  PageDialog(KernelsHost* host, const char* key, int width, int height, QWidget* parent);

 protected:
  // Shows or hides the dialog; false when it is closed.
  bool Follow(bool open);
  // A fresh content holder with a column.
  QVBoxLayout* Rebuild();

  KernelsHost* host_;
  QWidget* content_ = nullptr;
};

}  // namespace wrenmoor::gui::kernelviews
