// Thin views of the extensions page: the toolbar with its tabs and
// actions, the filter bar, the card grid (extension and group cards), the
// empty and loading states, the group form and the delete dialog. Every
// control is rebuilt from the page's model by Refresh; a control's change
// goes straight to the model.
#pragma once

#include <QDialog>
#include <QWidget>

#include "gui/kernels/kernels_host.h"
#include "gui/kernels/kernels_view_kit.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/widgets.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {

class App;
class PaintedLines;

// A choice tile of the group form: the extension's icon, its name, version
// and description, and a check box at the end; checked, it is outlined in
// the accent colour on a soft accent fill.
class ExtensionChoice : public Hovering<QAbstractButton>, public Styled {
 public:
  // `app` draws the icon (none: the placeholder).
  ExtensionChoice(App* app, const db::Extension& extension, QWidget* parent = nullptr);
  void Restyle(const KitStyle& style) override;
  // Border, fill and inner ring of the current state (ring transparent:
  // none).
  struct Look {
    Color border, background, ring;
  };
  Look CurrentLook() const;
  PaintedLines* texts() const noexcept { return texts_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  App* app_;
  db::Extension extension_;
  QWidget* icon_;
  PaintedLines* texts_;
  KitStyle style_;
};

class ExtensionGroupFormDialog : public kernelviews::PageDialog {
 public:
  ExtensionGroupFormDialog(KernelsHost* host, App* app, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 protected:
  void reject() override;

 private:
  // The panel's height: 640, within 94 % of the window and the room the
  // window leaves a dialog.
  void FitHeight();
  bool eventFilter(QObject* watched, QEvent* event) override;

  App* app_;
  QLineEdit* name_ = nullptr;
  SearchField* search_ = nullptr;
  bool built_ = false;
};

class ExtensionDeleteDialog : public kernelviews::PageDialog {
 public:
  ExtensionDeleteDialog(KernelsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 protected:
  void reject() override;
};

class ExtensionsPageView : public QWidget, public Styled {
 public:
  // `app` draws the extensions' icons (none: the placeholder).
  ExtensionsPageView(KernelsHost* host, App* app, QWidget* parent = nullptr);
  void Refresh();
  void Restyle(const KitStyle& style) override;
  int columns() const noexcept { return columns_; }
  ExtensionGroupFormDialog* form_dialog() const { return form_; }
  ExtensionDeleteDialog* delete_dialog() const { return delete_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* BuildContent();
  QWidget* ExtensionCard(const db::Extension& extension);
  QWidget* GroupCard(const db::ExtensionGroup& group);

  KernelsHost* host_;
  App* app_;
  KitStyle style_;
  bool refreshing_ = false;
  int columns_ = 1;
  SegmentedControl* tabs_ = nullptr;
  IconButton* refresh_ = nullptr;
  Button* new_group_ = nullptr;
  Button* store_ = nullptr;
  Button* install_ = nullptr;
  SearchField* search_ = nullptr;
  Select* source_ = nullptr;
  Select* manifest_ = nullptr;
  Select* membership_ = nullptr;
  Select* contents_ = nullptr;
  Button* reset_ = nullptr;
  QWidget* content_holder_ = nullptr;
  QScrollArea* cards_ = nullptr;
  ExtensionGroupFormDialog* form_ = nullptr;
  ExtensionDeleteDialog* delete_ = nullptr;
};

}  // namespace wrenmoor::gui
