// The furniture of pages and dialogs: the page toolbar, empty, loading and
// error states, status labels, badges, section cards and headers, the two
// confirmation dialogs and the two pagination bars.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "gui/kit/formats.h"
#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"

class QVBoxLayout;

namespace wrenmoor::gui {

// pageToolbarGap: title, count and the actions in one header row; pages
// add their actions to actions()->row() after the title and the count.
// Without a title the row is left to the page's own heading.
class PageToolbar : public QFrame, public Styled {
 public:
  PageToolbar(const QString& title, int gap, QWidget* parent = nullptr);
  void SetTitle(const QString& title);
  void SetCount(const QString& count);
  HeaderRow* actions() const noexcept { return actions_; }
  void Restyle(const KitStyle& style) override;

 private:
  // Fixed at 57 while the header is adaptive; otherwise at least 57 and as
  // tall as the wrapped lines need.
  void FollowForm(bool adaptive);

  QLabel* title_;
  NumericText* count_;
  HeaderRow* actions_;
};

// What a page's empty or loading state measures; sizes of 0 follow the
// theme's font size.
struct StateMeasures {
  int icon = 24;           // the empty state's icon, or the spinner
  int tile = 64;           // the rounded box around the icon
  double title_size = 0;   // 0: the theme's font size
  int title_weight = 500;  // the empty state's title
  bool title_muted = true;
  double text_size = 0;  // the description, or "Loading…"; 0: 0.875 of the font (1 of it loading)
  int gap = 16;
  QMargins padding{24, 24, 24, 24};
  int min_height = 0;
  bool operator==(const StateMeasures&) const = default;
};

// emptyState: an icon tile, the title, the description and an action.
class EmptyState : public QWidget, public Styled {
 public:
  EmptyState(const icons::LineIcon& icon, const QString& title, const QString& description, QWidget* action = nullptr,
             QWidget* parent = nullptr);
  void SetMeasures(const StateMeasures& measures);
  const StateMeasures& measures() const noexcept { return measures_; }
  void Restyle(const KitStyle& style) override;

 private:
  const icons::LineIcon& icon_;
  StateMeasures measures_;
  KitStyle style_;
  QLabel* tile_;
  QLabel* title_;
  QLabel* description_;
};

// loadingState: a spinner and "Loading…".
class LoadingState : public QWidget, public Styled {
 public:
  explicit LoadingState(QWidget* parent = nullptr);
  // Unset: a spinner of 1.25 times the font, spaced by the theme.
  void SetMeasures(const StateMeasures& measures);
  void Restyle(const KitStyle& style) override;

 private:
  std::optional<StateMeasures> measures_;
  KitStyle style_;
  LoadingIndicator* spinner_;
  QLabel* text_;
};

// errorBanner: a dismissible error line, absent while the text is empty.
class ErrorBanner : public QWidget, public Styled {
 public:
  explicit ErrorBanner(QWidget* parent = nullptr);
  // The error's display text (runtimeText of the message).
  void SetError(const std::string& error);
  const std::string& error() const noexcept { return error_; }
  // Runs after the close button emptied the text.
  void OnDismissed(std::function<void()> dismissed) { dismissed_ = std::move(dismissed); }
  void Restyle(const KitStyle& style) override;

 private:
  std::string error_;
  std::string shown_;  // the error and the language its text is in
  QFrame* box_;
  QLabel* text_;
  IconButton* close_;
  std::function<void()> dismissed_;
  KitStyle style_;
};

// statusLabel: a dot (or a spinner while busy) and a short text.
class StatusLabel : public QWidget, public Styled {
 public:
  StatusLabel(const QString& text, bool busy, Color color, QWidget* parent = nullptr);
  void Set(const QString& text, bool busy, Color color);
  void Restyle(const KitStyle& style) override;
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where the text starts: after the spinner, or after the dot.
  int TextLeft() const;
  void PlaceSpinner();

  QString text_;
  QFont font_;
  int text_width_ = 0;
  LoadingIndicator* spinner_ = nullptr;
  bool set_ = false;
  bool busy_;
  Color color_;
  KitStyle style_;
};

// badge and pill.
class Badge : public QLabel, public Styled {
 public:
  Badge(const QString& text, Color color, bool pill = false, QWidget* parent = nullptr);
  void SetColor(Color color);
  void Restyle(const KitStyle& style) override;

 private:
  Color color_;
  bool pill_;
  KitStyle style_;
};

// sectionCard: a keyed card whose layout the caller fills.
class SectionCard : public QFrame, public Styled {
 public:
  SectionCard(const std::string& key, QWidget* parent = nullptr);
  QVBoxLayout* content() const noexcept { return content_; }
  void Restyle(const KitStyle& style) override;

 private:
  QVBoxLayout* content_;
};

// sectionHeader: an optional icon and a small bold title.
class SectionHeader : public QWidget, public Styled {
 public:
  SectionHeader(const QString& title, const icons::LineIcon* icon, QWidget* parent = nullptr);
  void SetTitle(const QString& title);
  void Restyle(const KitStyle& style) override;

 private:
  const icons::LineIcon* icon_;
  QLabel* icon_label_;
  QLabel* title_;
};

// A dialog of the application: the modal shade, then the modal frame.
class ShadedDialog : public QObject {
 public:
  void Open();
  bool is_open() const { return modal_->is_open(); }
  FloatingModal* modal() const noexcept { return modal_; }
  ModalShade* shade() const noexcept { return shade_; }
  ~ShadedDialog() override;

 protected:
  ShadedDialog(QWidget* window, const char* name, const QString& title, int width);

  QPointer<ModalShade> shade_;
  QPointer<FloatingModal> modal_;
};

// A dialog's text: fixed (a name the user gave, a text the caller made), or
// made from the catalog, then again each time the interface language
// changes.
class DialogText {
 public:
  DialogText(QString fixed) : make_([fixed = std::move(fixed)] { return fixed; }) {}
  DialogText(const char* fixed) : DialogText(QString::fromUtf8(fixed)) {}
  template <class Make>
  requires std::is_invocable_r_v<QString, Make> DialogText(Make make) : make_(std::move(make)) {}
  QString operator()() const { return make_(); }

 private:
  std::function<QString()> make_;
};

// confirm: a yes/no dialog over the window. Confirm closes it, then runs
// the callback; cancel and the dismiss key close it.
class ConfirmDialog : public ShadedDialog {
 public:
  ConfirmDialog(QWidget* window, DialogText title, DialogText message, DialogText confirm_label, bool danger,
                std::function<void()> on_confirm);
  Button* confirm_button() const noexcept { return ok_; }
  Button* cancel_button() const noexcept { return cancel_; }
  void Restyle(const KitStyle& style);

 private:
  QLabel* title_;
  QLabel* message_;
  Button* cancel_;
  Button* ok_;
};

// pageDeleteConfirm: the delete confirmation of pages and dialogs; while
// busy it cannot be dismissed and its buttons are disabled (at full
// opacity).
class DeleteConfirmDialog : public ShadedDialog {
 public:
  DeleteConfirmDialog(QWidget* window, DialogText title, DialogText message, DialogText confirm_label, bool equal_width,
                      int width, std::function<void()> on_confirm);
  void SetBusy(bool busy);
  // A title made by the caller when it opens the dialog (a count).
  void SetTitle(const QString& title);
  void SetMessage(const QString& message);
  Button* confirm_button() const noexcept { return confirm_; }
  Button* cancel_button() const noexcept { return cancel_; }
  // The corner radius and message margin the dialog uses.
  int radius() const noexcept { return radius_; }
  void Restyle(const KitStyle& style);

 private:
  void ShowTitle();
  DialogText title_text_;
  DialogText message_text_;
  QLabel* title_;
  QLabel* message_;
  Button* cancel_;
  Button* confirm_;
  bool busy_ = false;
  int radius_;
  int width_;
};

// pagination and pagePagination: the range, an optional page-size select,
// the arrows and the page indicator.
class PaginationBar : public QFrame, public Styled {
 public:
  enum class Kind { kList, kPage };
  // `with_size`: show the page-size select (always shown for kPage).
  PaginationBar(Kind kind, const std::string& key, bool with_size, QWidget* parent = nullptr);

  // The frame's values; the page is clamped (and the clamped value kept).
  void Set(int page, int pages, std::int64_t total, int page_size);
  int page() const noexcept { return view_.page; }
  int page_size() const noexcept { return page_size_; }
  const PaginationView& view() const noexcept { return view_; }
  // Runs when the user changed the page or the page size.
  void OnChanged(std::function<void(int page, int page_size)> changed) { changed_ = std::move(changed); }
  void Restyle(const KitStyle& style) override;

 private:
  void Apply();

  Kind kind_;
  bool with_size_;
  int pages_ = 1;
  std::int64_t total_ = 0;
  int page_size_ = 20;
  PaginationView view_;
  NumericText* range_;
  Select* size_ = nullptr;
  IconButton* previous_;
  NumericText* indicator_;
  IconButton* next_;
  std::function<void(int, int)> changed_;
};

}  // namespace wrenmoor::gui
