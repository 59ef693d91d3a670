// The frames of dialogs, popovers and pages, and the adaptive header row.
// The translucent surface style is not available here, so the surface
// functions keep the plain look; the modal frame, the floating popover and
// the header row do real work.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "gui/kit/header_layout.h"
#include "gui/kit/widgets.h"

class QVBoxLayout;

namespace wrenmoor::gui {

inline bool LiquidGlassEnabled() { return false; }

// The title-bar height a window reports through its "titleBarHeight"
// property (0 when it has none).
int TitleBarHeight(const QWidget* window);

// Marks `container` as plainGlassControls content: controls below it never
// register with a header row.
void MarkPlainControls(QWidget* container);

// glassPage: the page container "glass-page" holding the column "content";
// returns the column's layout.
QVBoxLayout* GlassPage(QWidget* page);

// The modal frame of every dialog (floatingModal), laid over the window:
// the backdrop and the panel. A click on the backdrop never closes it; the
// Escape key asks to dismiss it.
class FloatingModal : public QWidget, public Styled {
 public:
  explicit FloatingModal(QWidget* window);

  // The panel whose layout the dialog's content fills.
  QFrame* panel() const noexcept { return panel_; }
  QVBoxLayout* content() const noexcept { return content_; }

  void Open();
  void Close();
  bool is_open() const noexcept { return open_; }
  // Asked when the dialog is dismissed (Escape); returning false keeps it
  // open. Unset: it closes.
  void OnDismiss(std::function<bool()> dismiss) { dismiss_ = std::move(dismiss); }
  // Runs whenever the dialog closed.
  void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }
  // The shade shown under the dialog while it is open, whatever else
  // listens for its closing.
  void SetShade(QWidget* shade) { shade_ = shade; }

  // The height the panel may take in its window (the panel's frame
  // included): a dialog that would need more scrolls its body.
  int AvailableHeight() const;
  // The panel's width (clamped into the window) and a width percentage cap.
  void SetPanelWidth(int width, double max_fraction);
  // A fixed panel height, capped at `max_fraction` of the window's height
  // and at the available height; 0: the content's own height.
  void SetPanelHeight(int height, double max_fraction);
  void Restyle(const KitStyle& style) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Tab and Shift+Tab go round the panel's controls, never to the window
  // behind.
  bool focusNextPrevChild(bool next) override;

 private:
  void Place();

  QFrame* panel_;
  QVBoxLayout* content_;
  QImage shadow_;
  QSize shadow_for_;
  double shadow_corner_ = 0;
  bool open_ = false;
  // What had the focus when it opened, and where: a view that makes its
  // rows again meanwhile replaces that control by one of the same names.
  QPointer<QWidget> before_;
  QStringList before_path_;
  QPoint before_center_;
  int panel_width_ = 0;
  double max_fraction_ = 1;
  int panel_height_ = 0;
  double max_height_fraction_ = 1;
  std::function<bool()> dismiss_;
  std::function<void()> closed_;
  QPointer<QWidget> shade_;
  KitStyle style_;
};

// The shade behind every modal dialog (proxyModalShade): black at 85 of
// 255 over the whole window, letting pointer input through.
class ModalShade : public QWidget {
 public:
  explicit ModalShade(QWidget* window);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// floatingPopover: a pop-up panel anchored below `anchor`; closing it (a
// click outside does) runs `closed`.
class FloatingPopover : public QFrame {
 public:
  FloatingPopover(QWidget* anchor, const std::string& key);
  QVBoxLayout* content() const noexcept { return content_; }
  // Opens at the anchor's bottom-start corner, or with its top-end corner
  // on the anchor's bottom-end corner.
  void Open(bool end_aligned = false);
  void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* anchor_;
  QVBoxLayout* content_;
  std::function<void()> closed_;
};

// The layout of a header row: a plain horizontal box while the header is
// adaptive; otherwise it wraps its items into lines and its height follows
// its width.
class HeaderRowLayout : public QHBoxLayout {
 public:
  explicit HeaderRowLayout(QWidget* parent);
  // Returns whether the mode changed.
  bool SetWrapping(bool wrapping);
  bool wrapping() const noexcept { return wrapping_; }

  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  // The lines of the visible items in `width` (without the margins).
  WrapResult Wrap(int width, std::vector<QLayoutItem*>& items) const;

  bool wrapping_ = false;
  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
};

// glassHeaderRow: a toolbar row whose labelled buttons collapse to icons,
// one per layout, while the row overflows, then the search field narrows;
// they expand again in reverse when room returns. Below the adaptive
// window width the row wraps into lines instead.
class HeaderRow : public QWidget, public Styled {
 public:
  // `reserve`: the pixels kept free at the row's end (12 or 16).
  HeaderRow(double reserve, QWidget* parent = nullptr);

  QHBoxLayout* row() const noexcept { return row_; }
  bool wrapping() const noexcept { return row_->wrapping(); }
  // True while an adaptive row wraps because even its collapsed form
  // does not fit.
  bool overflow_wrapped() const noexcept { return overflow_wrap_; }
  // Runs on every refresh with the row's form (adaptive or wrapping), so
  // the frame holding the row can follow it.
  void OnForm(std::function<void(bool adaptive)> form) { form_ = std::move(form); }
  // One frame: registers the row's controls again and applies the row's
  // decisions. Pages call it after changing the row's children.
  void Refresh();
  const GlassHeaderLayout& layout_state() const noexcept { return layout_; }
  bool adaptive() const;
  // True while a layout step is pending.
  bool settling() const noexcept { return step_pending_; }

  void Restyle(const KitStyle& style) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QWidget* widget;
    HeaderParticipant* control;
    HeaderInputParticipant* input;
    int top_index;  // the row item holding it
  };
  std::vector<Entry> Collect() const;
  void ScheduleStep();
  void Step();

  double reserve_;
  HeaderRowLayout* row_;
  std::function<void(bool)> form_;
  // The window whose width decides the form (a row of fixed width is not
  // resized when the window is).
  QPointer<QWidget> watched_;
  GlassHeaderLayout layout_;
  std::vector<Entry> entries_;
  bool step_pending_ = false;
  // The row overflowed with everything collapsed: it wraps until it is
  // wider than `unwrap_above_`.
  bool overflow_wrap_ = false;
  double unwrap_above_ = 0;
  KitStyle style_;
};

// glassBatchActions: a group of actions that collapses into a ghost menu
// button "batch-menu" with a pop-over of the actions.
class BatchActions : public QWidget, public Styled, public HeaderParticipant {
 public:
  BatchActions(const QString& label, QWidget* parent = nullptr);
  // The layout the actions go into.
  QHBoxLayout* actions() const noexcept { return actions_layout_; }
  Button* menu_button() const noexcept { return menu_; }
  FloatingPopover* popover() const noexcept { return popover_; }

  void Restyle(const KitStyle& style) override;
  int HeaderPriority() const override { return 0; }
  QString HeaderLabel() const override { return label_; }
  HeaderControl& HeaderState() override { return header_; }
  void SetCompact(bool compact) override;
  QSize sizeHint() const override;

 private:
  QString label_;
  QWidget* inline_;
  QHBoxLayout* actions_layout_;
  Button* menu_;
  FloatingPopover* popover_;
  bool compact_ = false;
  HeaderControl header_;
};

}  // namespace wrenmoor::gui
