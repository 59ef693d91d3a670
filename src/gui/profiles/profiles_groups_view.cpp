#include "gui/profiles/profiles_groups_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <cmath>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/labels.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/profiles/profiles_list_view.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace pf = profiles;

// The length is passed along with the pointer, so the view needs no terminating zero and the bytes
// are read as UTF-8.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A card at least 260 wide and 74 tall, in rows of 86: the columns share
// the grid's width, the gaps between them 12.
constexpr int kCardWidth = 260;
constexpr int kCardHeight = 74;
constexpr int kGap = 12;
// The upper limit of the form's width. Form::Refresh also takes it, capped at 94% of the window,
// to work out how much room the icon picker has.
constexpr int kFormWidth = 600;

// The form's icon picker: the trigger with the current icon, the popover
// of brand, general and uploaded icons over the window, and the lines of
// progress and error below the trigger.
class IconPicker : public QWidget {
 public:
  // Builds the fixed widgets once, with no colours and no form data; Refresh fills those in. The
  // tiles of the popover are made later by Build, when the picker is first open.
  IconPicker(QWidget* window, GroupsPageView& view, QWidget* parent) : QWidget(parent), window_(window), view_(view) {
    setObjectName("icon-picker");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    trigger_ = new QPushButton(this);
    trigger_->setObjectName("icon-picker-trigger");
    trigger_->setAccessibleName(Q(locales::GroupsChooseIcon()));
    trigger_->setToolTip(Q(locales::GroupsChooseIcon()));
    trigger_->setCursor(Qt::PointingHandCursor);
    trigger_->setFlat(true);
    auto* row = new QHBoxLayout(trigger_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The button is as wide as what it holds, in whatever font it shows.
    row->setSizeConstraint(QLayout::SetMinimumSize);
    tile_ = new GroupIconTile(38, trigger_);
    // The tile and the two labels lie over the button, so they let the mouse through and the whole
    // row presses and hovers as one button.
    tile_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(tile_);
    change_ = new QLabel(Q(locales::GroupsChangeIcon()), trigger_);
    change_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(change_);
    chevron_ = new QLabel(trigger_);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron_);
    trigger_->setFixedHeight(38);
    // The click only flips the flag in the form. The popover itself is shown or hidden by the
    // Refresh that Schedule brings on.
    QObject::connect(trigger_, &QAbstractButton::clicked, this, [this] {
      if (auto& form = view_.page().form) form->picker.open = !form->picker.open;
      view_.Schedule();
    });
    column->addWidget(trigger_, 0, Qt::AlignLeft);
    processing_ = new QWidget(this);
    processing_->setObjectName("icon-picker-processing");
    processing_->setAccessibleName(Q(locales::GroupsProcessingIcon()));
    auto* busy = new QHBoxLayout(processing_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(5);
    spinner_ = new LoadingIndicator(12, std::nullopt, processing_);
    busy->addWidget(spinner_);
    processing_text_ = new QLabel(Q(locales::GroupsProcessingIcon()), processing_);
    processing_text_->setFixedHeight(16);
    busy->addWidget(processing_text_);
    busy->addStretch(1);
    column->addWidget(processing_);
    SetAccessibleRole(processing_, QAccessible::StatusBar);
    error_ = new QLabel(this);
    error_->setObjectName("icon-picker-error");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    SetAccessibleRole(error_, QAccessible::StatusBar);
    error_->setMinimumHeight(17);
    column->addWidget(error_);
    // Parented to the window and not to the picker, so that it can extend past the form's edges
    // without being clipped. The destructor therefore has to delete it.
    popup_ = new QFrame(window_);
    popup_->setObjectName("icon-picker-popup");
    popup_->setAccessibleName(Q(locales::GroupsChooseIcon()));
    popup_->hide();
    auto* frame = new QVBoxLayout(popup_);
    // The right margin is only 2 because the body inside adds 10 of its own, which makes 12 as on
    // the left. A vertical scroll bar thus sits near the frame's edge and not over the tiles.
    frame->setContentsMargins(12, 12, 2, 12);
    scroll_ = new QScrollArea(popup_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame->addWidget(scroll_);
  }
  // The popover is not a child of the picker, so it would stay behind in the window if it were not
  // deleted here. If the window has already destroyed it, the QPointer is null and the delete does
  // nothing.
  ~IconPicker() override {
    qApp->removeEventFilter(this);
    delete popup_;
  }

  QWidget* popup() const noexcept { return popup_; }
  // Hides the popover and stops watching the application's events. It leaves the form's open flag
  // alone, so a caller that wants it to stay closed must clear that too. Calling it when no filter
  // is installed does no harm.
  void Hide() {
    qApp->removeEventFilter(this);
    if (popup_) popup_->hide();
  }

  // Brings the trigger and the popover into line with the form; Form::Refresh calls it on each
  // pass while the form is open. A positive width_hint is the room in the form's row and limits
  // the popover's width; zero or less sets no limit.
  void Refresh(const KitStyle& style, int width_hint) {
    auto& form = view_.page().form;
    if (!popup_) return;
    if (!form) {
      Hide();
      return;
    }
    pf::GroupIconPicker& picker = form->picker;
    // The flag is cleared, not just passed over, so the popover does not come back by itself when
    // the save ends.
    if (form->saving) picker.open = false;
    const ThemeRecord& t = style.theme;
    tile_->Set(t, style.colors, form->group.Icon, form->group.Color);
    tile_->update();
    const bool off = form->saving || picker.processing;
    trigger_->setEnabled(!off);
    trigger_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    const QColor muted = ToQColor(t.text_muted);
    change_->setStyleSheet(QStringLiteral("color: %1;").arg(Css(t.text_muted)));
    // A button sizes itself by its own text, not by the row inside it.
    trigger_->setFixedWidth(trigger_->layout()->sizeHint().width());
    chevron_->setPixmap(icons::ChevronDown().Pixmap(QSize(13, 13), muted, devicePixelRatioF()));
    processing_->setVisible(picker.processing);
    spinner_->setAccessibleName(Q(locales::GroupsProcessingIcon()));
    processing_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(Css(t.text_muted)));
    // With the popover open the error is shown inside it instead, by the label that Build adds, so
    // the text never stands in both places.
    error_->setVisible(!picker.err.empty() && !picker.open);
    error_->setText(Q(picker.err));
    error_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(Css(t.danger)));
    if (!picker.open) {
      Hide();
      return;
    }
    // The smallest of 480, 94% of the window and the hint wins. In a window 1000 wide the hint is
    // 600 - 116 = 484, so the width is 480; in one 600 wide the hint is 564 - 116 = 448, and that
    // is the width.
    double width = std::min(480.0, 0.94 * window_->width());
    if (width_hint > 0) width = std::min(width, static_cast<double>(std::max(1, width_hint)));
    const int columns = pf::GroupPickerColumns(width);
    // Gathers what the body's look depends on apart from the style: the icon, the colour, the
    // error, the column count and the two busy flags. A new input that Build draws from has to be
    // added here, or the popover will go on showing the old state.
    const std::string signature = form->group.Icon + "|" + form->group.Color + "|" + picker.err + "|" +
                                  std::to_string(columns) + "|" + (picker.processing ? "1" : "0") + "|" +
                                  (form->saving ? "1" : "0");
    // Refresh runs often, so the body is rebuilt only when the signature or the style has changed.
    // Rebuilding each time would throw away the tiles under the mouse and the scrolled content for
    // nothing.
    if (signature != signature_ || !(style_ == style)) {
      signature_ = signature;
      style_ = style;
      Build(*form, style, columns);
    }
    popup_->setFixedWidth(static_cast<int>(width));
    popup_->setStyleSheet(QStringLiteral("QFrame#icon-picker-popup { background: %1; border: 1px solid %2; "
                                         "border-radius: 10px; }")
                              .arg(Css(style.colors.popover), Css(style.colors.control_border)));
    // Below the trigger when there is room, else above it.
    const QPoint at = trigger_->mapTo(window_, QPoint(0, 0));
    // The room on each side of the trigger, less 19 to cover the gap and keep off the window's
    // edge. With a window 800 high and a trigger 38 high at y 300, above is 281 and below is 800 -
    // 300 - 38 - 19 = 443.
    const int above = at.y() - 19, below = window_->height() - at.y() - trigger_->height() - 19;
    const int max_height = std::clamp(std::max(above, below), 60, 520);
    // The 26 is the frame's margins of 12 above and below plus its border of 1 on both edges.
    // Content taller than max_height scrolls.
    const int wanted = body_ ? body_->sizeHint().height() + 26 : max_height;
    const int height = std::min(max_height, wanted);
    popup_->setFixedHeight(height);
    // The inner max keeps the upper bound from falling under 0 when the popover is wider than the
    // window, since std::clamp needs its bounds in order.
    const int x = std::clamp(at.x(), 0, std::max(0, window_->width() - popup_->width()));
    // Below wins when the whole height fits there or when it has at least as much room as above.
    // In a window 700 high with the trigger at y 400, above is 381 and below 243; content wanting
    // 500 gets 381 and goes above, at 400 - 381 - 6 = 13.
    const int y = below >= height || below >= above ? at.y() + trigger_->height() + 6 : at.y() - height - 6;
    popup_->move(x, std::max(0, y));
    // The filter sits on the application, because a press elsewhere goes to widgets the picker
    // does not own. It is installed only on the change from hidden to shown, and Hide takes it off
    // again.
    if (!popup_->isVisible()) qApp->installEventFilter(this);
    popup_->show();
    popup_->raise();
  }

 protected:
  // While the popover shows, a press elsewhere in its window or Escape
  // dismisses it (and only it: the form stays).
  bool eventFilter(QObject* watched, QEvent* event) override {
    // While installed, this sees the events of the whole application, so the cheap tests that turn
    // most of them away come first.
    if (!popup_ || !popup_->isVisible()) return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    // Passes over objects that are not widgets, and widgets of other top-level windows, so a press
    // in another window does not close the popover.
    if (!w || w->window() != window_->window()) return false;
    if (type == QEvent::KeyPress) {
      if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
      // Returning true consumes the key, so Escape does not go on to the dialog below and close
      // the form as well.
      Dismiss();
      return true;
    }
    // By where it lands: an unaccepted press travels on to the parents.
    const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    // A press on the trigger is let through because its own click flips the flag. If the press
    // closed the popover here, the click that follows would open it again.
    if (popup_->rect().contains(popup_->mapFromGlobal(at)) || trigger_->rect().contains(trigger_->mapFromGlobal(at))) {
      return false;
    }
    // The press is not consumed, so the widget under it still reacts. Should the same press come
    // by again on its way to a parent, the popover is already hidden and the first test returns.
    Dismiss();
    return false;
  }

 private:
  // Clears the flag as well as hiding, since the next Refresh would otherwise show the popover
  // again. Hiding at once avoids waiting for that Refresh.
  void Dismiss() {
    if (auto& form = view_.page().form) form->picker.open = false;
    Hide();
    view_.Schedule();
  }
  // Makes a whole new body for the popover: a header, a grid for each section of presets, the
  // general icons, the upload button and any error. The handlers inside only change state and
  // schedule, so a rebuild does not destroy a button in the middle of its own click.
  void Build(const pf::GroupsForm& form, const KitStyle& style, int columns) {
    const ThemeRecord& t = style.theme;
    body_ = new QWidget();
    body_->setObjectName("icon-picker-body");
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 10, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(Q(locales::GroupsChooseIcon()), body_);
    title->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(Css(t.text)));
    header->addWidget(title, 1);
    auto* close = new IconButton("close", icons::X(), Q(locales::CommonClose()), 15, body_);
    close->setFixedSize(24, 24);
    QObject::connect(close, &QAbstractButton::clicked, this, [this] {
      if (auto& f = view_.page().form) f->picker.open = false;
      view_.Schedule();
    });
    header->addWidget(close);
    column->addLayout(header);
    column->addSpacing(9);
    const auto heading = [&](const std::string& text) {
      auto* label = new QLabel(Q(text), body_);
      label->setStyleSheet(QStringLiteral("color: %1;").arg(Css(t.text_muted)));
      column->addSpacing(9);
      column->addWidget(label);
      column->addSpacing(6);
    };
    const auto grid = [&]() {
      auto* g = new QGridLayout();
      g->setSpacing(5);
      // Equal stretch, together with the ignored width of the tiles, gives columns of equal width
      // whatever the icons measure.
      for (int c = 0; c < columns; ++c) g->setColumnStretch(c, 1);
      column->addLayout(g);
      return g;
    };
    for (const pf::GroupPickerSection& section : pf::GroupPickerSections()) {
      heading(section.label);
      QGridLayout* g = grid();
      for (std::size_t i = 0; i < section.presets.size(); ++i) {
        const pf::GroupPreset& preset = section.presets[i];
        // Fills row by row: with 5 columns, preset 7 goes to row 7 / 5 = 1, column 7 % 5 = 2. The
        // column count must therefore be at least 1.
        g->addWidget(Tile(form, style, preset.icon, form.group.Color, preset.name), static_cast<int>(i) / columns,
                     static_cast<int>(i) % columns);
      }
    }
    heading(locales::GroupsGenericIcons());
    QGridLayout* general = grid();
    const auto& keys = GeneralGroupIconKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string key(keys[i]);
      general->addWidget(Tile(form, style, key, form.group.Color, GroupIconLabel(key)), static_cast<int>(i) / columns,
                         static_cast<int>(i) % columns);
    }
    auto* custom = new QFrame(body_);
    custom->setObjectName("icon-picker-custom");
    custom->setStyleSheet(QStringLiteral("QFrame#icon-picker-custom { border-top: 1px solid %1; }").arg(Css(t.border)));
    auto* cc = new QVBoxLayout(custom);
    cc->setContentsMargins(0, 10, 0, 0);
    cc->setSpacing(6);
    const bool processing = form.picker.processing;
    // The label and the busy look come from the processing flag at build time. That flag is part
    // of the signature, so the button is made anew when the work starts or ends.
    auto* upload = new Button("upload", Q(processing ? locales::GroupsProcessingIcon() : locales::GroupsUploadIcon()),
                              &icons::ImagePlus(), kButtonSecondary, custom);
    upload->SetBusy(processing);
    upload->SetDisabled(processing || form.saving);
    upload->setFixedHeight(30);
    QObject::connect(upload, &QAbstractButton::clicked, this, [this] {
      view_.page().UploadIcon();
      view_.Schedule();
    });
    cc->addWidget(upload, 0, Qt::AlignLeft);
    auto* hint = new QLabel(Q(locales::GroupsUploadIconHint()), custom);
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(Css(t.text_muted)));
    cc->addWidget(hint);
    column->addSpacing(12);
    column->addWidget(custom);
    // The label under the trigger is hidden while the popover is open, so the error is repeated
    // here. It is plain text, so markup in a message is shown and not interpreted.
    if (!form.picker.err.empty()) {
      auto* err = new QLabel(Q(form.picker.err), body_);
      err->setObjectName("icon-picker-popup-error");
      err->setTextFormat(Qt::PlainText);
      err->setWordWrap(true);
      SetAccessibleRole(err, QAccessible::StatusBar);
      err->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                             .arg(Css(t.danger))
                             .arg(std::max(1L, std::lround(style.font(11.0 / 14.0)))));
      column->addWidget(err);
    }
    column->addStretch(1);
    // The body has no parent until the scroll area takes it over below, so it is styled as a
    // separate tree first.
    RestyleAll(body_, style);
    scroll_->setWidget(body_);  // lets the previous body go
  }

  QWidget* Tile(const pf::GroupsForm& form, const KitStyle& style, const std::string& key, const std::string& color,
                const std::string& label) {
    // An empty icon counts as the folder, so a group without an icon has the \"folder\" tile
    // marked as the current one.
    const bool current = form.group.Icon == key || (key == "folder" && form.group.Icon.empty());
    auto* tile = new QPushButton(body_);
    tile->setObjectName(Q(key));
    tile->setProperty("icon-tile", true);
    tile->setAccessibleName(Q(label));
    tile->setToolTip(Q(label));
    tile->setCheckable(true);
    tile->setChecked(current);
    tile->setEnabled(!form.picker.processing);
    tile->setCursor(Qt::PointingHandCursor);
    tile->setFixedHeight(40);
    tile->setMinimumWidth(0);
    // With the width ignored, the grid's column alone sets how wide a tile is, and the popover's
    // width is shared evenly.
    tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    const DesignColors& c = style.colors;
    tile->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; background: %2; border-radius: 6px; "
                                       "padding: 3px; } QPushButton:hover { background: %3; }")
                            .arg(current ? Css(c.accent_border) : QStringLiteral("transparent"),
                                 current ? Css(c.accent_soft) : QStringLiteral("transparent"),
                                 current ? Css(c.accent_soft) : Css(c.control_muted)));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(3, 3, 3, 3);
    auto* icon = new GroupIconTile(32, tile);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->Set(style.theme, c, key, color);
    row->addWidget(icon, 0, Qt::AlignCenter);
    if (current) {
      auto* badge = new QLabel(tile);
      badge->setObjectName("current");
      badge->setAttribute(Qt::WA_TransparentForMouseEvents);
      badge->setFixedSize(12, 12);
      badge->setAlignment(Qt::AlignCenter);
      badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg(Css(style.theme.accent)));
      badge->setPixmap(icons::Check().Pixmap(QSize(10, 10), ToQColor(style.theme.accent_text), devicePixelRatioF()));
      // Kept 1 from the tile's right and bottom edges.
      struct Corner : QObject {
        QLabel* badge;
        // The badge is the parent of its own filter, so the filter goes when the badge does and
        // needs no other owner.
        explicit Corner(QLabel* b) : QObject(b), badge(b) {}
        bool eventFilter(QObject* o, QEvent* e) override {
          if (e->type() == QEvent::Resize) {
            auto* w = static_cast<QWidget*>(o);
            // The 13 is the badge's size of 12 plus the gap of 1. In a tile 70 by 40 the badge
            // goes to (57, 27) and ends at (69, 39). The tile has no final width while it is being
            // built, which is why this waits for the resize.
            badge->move(w->width() - 13, w->height() - 13);
          }
          return false;
        }
      };
      tile->installEventFilter(new Corner(badge));
    }
    // The key is captured by copy: the reference may be to a string that lives for one turn of the
    // loop in Build, long gone by the time of a click.
    QObject::connect(tile, &QAbstractButton::clicked, this, [this, key] {
      view_.page().ChooseIcon(key);
      view_.Schedule();
    });
    return tile;
  }

  QWidget* window_;
  GroupsPageView& view_;
  QPushButton* trigger_;
  GroupIconTile* tile_;
  QLabel* change_;
  QLabel* chevron_;
  QWidget* processing_;
  LoadingIndicator* spinner_;
  QLabel* processing_text_;
  QLabel* error_;
  QPointer<QFrame> popup_;  // a child of the window
  QScrollArea* scroll_;
  // The content now in scroll_, which owns it; null until the first Build. Tile uses it as the
  // parent, so Build sets it before making tiles.
  QWidget* body_ = nullptr;
  // With style_, records what the current body was built from. Refresh compares both to decide
  // whether to build again.
  std::string signature_;
  KitStyle style_;
};

}  // namespace

// The create or edit form: the name and the colour swatches.
class GroupsPageView::Form : public ShadedDialog {
 public:
  // Lays out the rows and connects them once. Which group is shown, the texts that depend on it
  // and the enabled state all come from Refresh.
  Form(QWidget* window, GroupsPageView& view)
      : ShadedDialog(window, "group-form", Q(locales::GroupsNew()), kFormWidth), view_(view) {
    // While a save is running the handler answers false and leaves the form's flag set. Otherwise
    // it clears the flag, so that the next Refresh does not open the dialog again.
    modal_->OnDismiss([this] {
      pf::GroupsPage& page = view_.page();
      if (page.form && page.form->saving) return false;
      if (page.form) page.form->open = false;
      view_.Schedule();
      return true;
    });
    auto* c = modal_->content();
    c->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    title_ = new QLabel(modal_->panel());
    title_->setObjectName("form-title");
    header->addWidget(title_, 1);
    close_ = new IconButton("close", icons::X(), Q(locales::CommonClose()), 17, modal_->panel());
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
      if (view_.page().form && !view_.page().form->saving) view_.page().form->open = false;
      view_.Schedule();
    });
    header->addWidget(close_);
    c->addLayout(header);
    // formRow: the label in a column of 64, the body beside it.
    const auto form_row = [&](const std::string& label, QWidget* body) {
      auto* row = new QHBoxLayout();
      row->setSpacing(14);
      auto* text = new QLabel(Q(label), modal_->panel());
      text->setObjectName(Q(label));
      text->setFixedWidth(64);
      // Kept because the label colour depends on the theme, and Refresh sets it on each of them.
      row_labels_.push_back(text);
      row->addWidget(text, 0, Qt::AlignTop);
      row->addWidget(body, 1);
      c->addLayout(row);
    };
    // The picker needs the window as well as its parent: the popover is placed over the window,
    // while the trigger stays in the form's row.
    picker_ = new IconPicker(window, view_, modal_->panel());
    form_row(locales::GroupsIconLabel(), picker_);
    window_ = window;
    name_ = new QLineEdit(modal_->panel());
    name_->setObjectName("group-name");
    name_->setPlaceholderText(Q(locales::GroupsPlaceholder()));
    name_->setAccessibleName(Q(locales::CommonName()));
    name_->setFixedHeight(34);
    // textEdited fires for the user's typing and not for setText, so filling the field in Refresh
    // does not write back into the group.
    QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (view_.page().form) view_.page().form->group.Name = text.toStdString();
    });
    QObject::connect(name_, &QLineEdit::returnPressed, this, [this] {
      view_.page().Save();
      view_.Schedule();
    });
    form_row(locales::CommonName(), name_);
    swatches_ = new QWidget(modal_->panel());
    swatches_->setObjectName("swatches");
    auto* row = new QHBoxLayout(swatches_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    form_row(locales::CommonColor(), swatches_);
    error_ = new QLabel(modal_->panel());
    error_->setObjectName("form-error");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    SetAccessibleRole(error_, QAccessible::StatusBar);
    c->addWidget(error_);
    auto* footer = new QHBoxLayout();
    footer->setSpacing(8);
    footer->addStretch(1);
    cancel_ = new Button("cancel", Q(locales::CommonCancel()), nullptr, kButtonSecondary, modal_->panel());
    save_ = new Button("save", Q(locales::CommonSave()), nullptr, kButtonPrimary, modal_->panel());
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
      if (view_.page().form && !view_.page().form->saving) view_.page().form->open = false;
      view_.Schedule();
    });
    QObject::connect(save_, &QAbstractButton::clicked, this, [this] {
      view_.page().Save();
      view_.Schedule();
    });
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    c->addLayout(footer);
  }

  void Refresh(const KitStyle& style) {
    const auto& form = view_.page().form;
    if (!form || !form->open) {
      picker_->Hide();
      if (is_open()) modal_->Close();
      shown_id_.reset();
      swatch_color_.reset();
      return;
    }
    if (!is_open()) Open();
    // The overlay under the form is the dark theme's only.
    const bool dark = style.theme.dark;
    if (shade_->isVisible() != dark) {
      shade_->setVisible(dark);
      if (dark) {
        shade_->raise();
        modal_->raise();
      }
    }
    if (shown_id_ != form->group.ID) {
      shown_id_ = form->group.ID;
      name_->setText(Q(form->group.Name));
      FocusSoon(name_);
    }
    title_->setText(Q(form->group.ID.empty() ? locales::GroupsNew() : locales::GroupsEdit()));
    save_->SetLabel(Q(form->saving             ? locales::CommonSaving()
                      : form->group.ID.empty() ? locales::CommonCreate()
                                               : locales::CommonSave()));
    close_->SetDisabled(form->saving);
    for (QLabel* label : row_labels_) {
      label->setStyleSheet(QStringLiteral("color: %1;").arg(Css(style.theme.text_muted)));
    }
    name_->setEnabled(!form->saving);
    if (swatch_color_ != form->group.Color || swatches_saving_ != form->saving) {
      swatches_saving_ = form->saving;
      Swatches(form->group.Color, style);
    }
    error_->setVisible(!form->err.empty());
    error_->setText(Q(form->err));
    const Color danger = style.theme.danger;
    const QString error_sheet =
        QStringLiteral(
            "QLabel#form-error { color: %1; font-size: 12px; padding: 10px 12px; border-radius: 6px; "
            "border: 1px solid %2; background: %3; }")
            .arg(Css(danger), Css(WithAlpha(danger, 0.2)), Css(WithAlpha(danger, 0.04)));
    if (error_->styleSheet() != error_sheet) error_->setStyleSheet(error_sheet);
    // One line of 18 inside the padding and the border.
    error_->setMinimumHeight(18 + 2 * 10 + 2);
    save_->SetBusy(form->saving);
    save_->SetDisabled(form->saving || form->picker.processing);
    cancel_->SetDisabled(form->saving);
    // The form's width less its padding and borders, the label column and the row gap.
    picker_->Refresh(style, std::min(kFormWidth, static_cast<int>(0.94 * window_->width())) - 38 - 64 - 14);
  }
  IconPicker& picker() { return *picker_; }
  // The swatches of the form's colour, the chosen one ringed.
  void Swatches(const std::string& chosen, const KitStyle& style) {
    swatch_color_ = chosen;
    for (QWidget* old : swatches_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      old->hide();
      old->deleteLater();
    }
    for (const std::string& color : pf::GroupSwatches(chosen)) {
      auto* swatch = new QPushButton(swatches_);
      swatch->setObjectName(Q(color));
      swatch->setAccessibleName(Q(locales::CommonColor() + " " + color));
      swatch->setToolTip(Q(color));
      swatch->setCheckable(true);
      swatch->setChecked(pf::SameColor(color, chosen));
      swatch->setEnabled(!swatches_saving_);
      swatch->setFixedSize(21, 21);
      swatch->setStyleSheet(
          QStringLiteral("QPushButton { background: %1; border-radius: 10px; border: 2px solid %2; }")
              .arg(Q(color), swatch->isChecked() ? Css(style.theme.text) : Css(style.colors.elevated)));
      if (swatch->isChecked()) {
        // The check in white, or in a dark grey on the white swatch.
        const QColor tick = pf::SameColor(color, "#FFFFFF") ? QColor("#202329") : QColor("#FFFFFF");
        swatch->setIcon(QIcon(icons::Check().Pixmap(QSize(12, 12), tick, swatch->devicePixelRatioF())));
        swatch->setIconSize(QSize(12, 12));
      }
      QObject::connect(swatch, &QAbstractButton::clicked, this, [this, color] {
        if (view_.page().form) view_.page().form->group.Color = color;
        view_.Schedule();
      });
      swatches_->layout()->addWidget(swatch);
    }
  }
  void Restyle(const KitStyle& style) { RestyleAll(modal_.data(), style); }

 private:
  GroupsPageView& view_;
  QWidget* window_ = nullptr;
  IconPicker* picker_ = nullptr;
  // The ID of the group in the name field. Being optional, it tells \"nothing shown yet\" from the
  // empty ID of a new group.
  std::optional<std::string> shown_id_;
  std::optional<std::string> swatch_color_;
  bool swatches_saving_ = false;
  std::vector<QLabel*> row_labels_;
  QLabel* title_;
  IconButton* close_;
  QLineEdit* name_;
  QWidget* swatches_;
  QLabel* error_;
  Button* cancel_;
  Button* save_;
};

GroupsPageView::GroupsPageView(profiles::PageEnv env, QWidget* parent) : QWidget(parent) {
  setObjectName("groups-page");
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  jobs_ = std::make_unique<ProfilesJobs>(this, [this] { Schedule(); });
  env.jobs = jobs_.get();
  if (env.open_image) {
    // The dialog may answer later, from its own event loop.
    env.open_image = [open = std::move(env.open_image), this](std::string_view title,
                                                              std::function<void(base::Result<std::string>)> done) {
      open(title, [this, done = std::move(done)](base::Result<std::string> path) {
        done(std::move(path));
        Schedule();
      });
    };
  }
  page_ = std::make_unique<pf::GroupsPage>(std::move(env));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  toolbar_ = new PageToolbar(QString(), 8, this);
  Relabel(toolbar_, [toolbar = toolbar_] { toolbar->SetTitle(Q(locales::GroupsTitle())); });
  search_ = new SearchField(SearchField::Kind::kCatalog, "search", QString(), toolbar_);
  search_->setMaximumWidth(240);
  search_->OnChanged([this](const std::string& text) {
    page_->SetQuery(text);
    Schedule();
  });
  toolbar_->actions()->row()->addWidget(search_);
  toolbar_->actions()->row()->addStretch(1);
  refresh_ = new IconButton("groups-refresh", icons::RefreshCw(), Q(locales::CommonRefresh()), 14, toolbar_);
  Relabel(refresh_, [refresh = refresh_] { refresh->SetLabel(Q(locales::CommonRefresh())); });
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    page_->Load();
    Schedule();
  });
  toolbar_->actions()->row()->addWidget(refresh_);
  auto* create = new Button("new", Q(locales::GroupsNew()), &icons::Plus(), kButtonCreate, toolbar_);
  Relabel(create, [create] { create->SetLabel(Q(locales::GroupsNew())); });
  connect(create, &QAbstractButton::clicked, this, [this] {
    page_->OpenNew();
    Schedule();
  });
  toolbar_->actions()->row()->addWidget(create);
  column->addWidget(toolbar_);
  banner_box_ = new QWidget(this);
  banner_box_->setObjectName("groups-banner-box");
  column->addWidget(banner_box_);
  grid_ = new QWidget(this);
  grid_->setObjectName("groups-grid");
  grid_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  grid_->installEventFilter(this);
  column->addWidget(grid_, 1);
  BuildStates();
  auto* footer = new QWidget(this);
  footer->setObjectName("groups-footer");
  auto* fr = new QHBoxLayout(footer);
  fr->setContentsMargins(24, 8, 24, 8);
  range_ = new QLabel(footer);
  range_->setObjectName("groups-range");
  fr->addWidget(range_);
  fr->addStretch(1);
  previous_ = new IconButton("previous", icons::ChevronLeft(), Q(locales::PaginationPreviousPage()), 14, footer);
  next_ = new IconButton("next", icons::ChevronRight(), Q(locales::PaginationNextPage()), 14, footer);
  Relabel(previous_, [b = previous_] { b->SetLabel(Q(locales::PaginationPreviousPage())); });
  Relabel(next_, [b = next_] { b->SetLabel(Q(locales::PaginationNextPage())); });
  connect(previous_, &QAbstractButton::clicked, this, [this] {
    page_->page = std::max(1, page_->page - 1);
    Schedule();
  });
  connect(next_, &QAbstractButton::clicked, this, [this] {
    ++page_->page;
    Schedule();
  });
  fr->addWidget(previous_);
  fr->addWidget(next_);
  column->addWidget(footer);
  QWidget* window = parentWidget() ? parentWidget()->window() : this;
  form_.emplace([window, this] { return std::make_unique<Form>(window, *this); });
  delete_ = new DeleteConfirmDialog(
      window, [] { return Q(locales::GroupsDelete()); }, [] { return Q(locales::GroupsDeleteBody()); },
      [] { return Q(locales::CommonDelete()); }, false, 384,
      [this] {
        page_->Remove();
        Schedule();
      });
  delete_->modal()->OnClosed([this] { page_->delete_open = false; });
}

// The order matters. The dialogs go first, as their handlers reach into page_; then page_, which
// holds a raw pointer to jobs_; and jobs_ is waited for last, while this view, which its callback
// uses, still stands.
GroupsPageView::~GroupsPageView() {
  delete delete_;
  form_.reset();
  page_.reset();
  jobs_->Wait();
}

// Several calls in one turn of the event loop give one Refresh: a click that schedules three times
// still draws once. The delay also keeps Refresh from replacing a button while its click is being
// handled. The timer is tied to this object, so nothing fires after the view is destroyed.
void GroupsPageView::Schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] { Refresh(); });
}

void GroupsPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Schedule();
}

bool GroupsPageView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_ && event->type() == QEvent::Resize) Schedule();
  return QWidget::eventFilter(watched, event);
}

void GroupsPageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A hidden page skips page_->Frame, so being shown has to bring a pass in which it runs.
  Schedule();
}

void GroupsPageView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The counts, the range, the empty state and the form's title are texts set by Refresh, so they
  // need a new pass to appear in the new language.
  if (event->type() == QEvent::LanguageChange) Schedule();
}

// Stores the style for the cards to come and passes it to the widgets that exist. The cards are
// not patched: the scheduled Refresh makes them again in the new colours.
void GroupsPageView::Restyle(const KitStyle& style) {
  style_ = style;
  // The search covers the view's own descendants only. The form and the delete dialog hang under
  // the window, so they are restyled by the calls that follow.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
  form_->Restyle(style);
  delete_->Restyle(style);
  StyleStates();
  Schedule();
}

// Makes the error banner, the loading state and the empty state, all hidden at first. It needs
// banner_box_ and grid_ to exist, so the constructor calls it after creating them.
void GroupsPageView::BuildStates() {
  // errorBanner: the read's error, Retry and Dismiss.
  auto* box = new QHBoxLayout(banner_box_);
  box->setContentsMargins(24, 16, 24, 0);
  banner_ = new QFrame(banner_box_);
  banner_->setObjectName("groups-error");
  auto* row = new QHBoxLayout(banner_);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  banner_text_ = new QLabel(banner_);
  banner_text_->setObjectName("groups-error-text");
  banner_text_->setTextFormat(Qt::PlainText);
  banner_text_->setWordWrap(true);
  banner_text_->setMinimumWidth(0);
  row->addWidget(banner_text_, 1);
  retry_ = new Button("groups-retry", Q(locales::ApiRetry()), nullptr, kButtonLink, banner_);
  connect(retry_, &QAbstractButton::clicked, this, [this] {
    page_->Load();
    Schedule();
  });
  row->addWidget(retry_, 0, Qt::AlignVCenter);
  dismiss_ = new IconButton("groups-dismiss", icons::X(), Q(locales::CommonDismiss()), 14, banner_);
  connect(dismiss_, &QAbstractButton::clicked, this, [this] {
    // Dismiss only clears the message and reads nothing, while Retry loads the groups again.
    page_->err.clear();
    Schedule();
  });
  row->addWidget(dismiss_, 0, Qt::AlignVCenter);
  box->addWidget(banner_);
  banner_box_->hide();

  // The first read: a spinner over "Loading…".
  loading_ = new QWidget(grid_);
  // This widget and the empty state are placed in grid_ without a layout, so Refresh gives them
  // the grid's rectangle when it shows them. They carry no \"group-card\" property, which spares
  // them when the old cards are removed.
  loading_->setObjectName("groups-loading");
  auto* lc = new QVBoxLayout(loading_);
  lc->setSpacing(10);
  lc->addStretch(1);
  spinner_ = new LoadingIndicator(22, std::nullopt, loading_);
  lc->addWidget(spinner_, 0, Qt::AlignHCenter);
  loading_text_ = new QLabel(loading_);
  loading_text_->setObjectName("groups-loading-text");
  Relabel(loading_text_, [label = loading_text_] { label->setText(Q(locales::CommonLoading())); });
  lc->addWidget(loading_text_, 0, Qt::AlignHCenter);
  lc->addStretch(1);
  loading_->hide();

  // No groups, or none matching the search.
  empty_ = new QWidget(grid_);
  empty_->setObjectName("groups-empty");
  auto* ec = new QVBoxLayout(empty_);
  ec->setContentsMargins(16, 16, 16, 16);
  ec->setSpacing(10);
  ec->addStretch(1);
  empty_icon_ = new QLabel(empty_);
  empty_icon_->setObjectName("groups-empty-icon");
  empty_icon_->setFixedSize(26, 26);
  ec->addWidget(empty_icon_, 0, Qt::AlignHCenter);
  empty_title_ = new QLabel(empty_);
  empty_title_->setObjectName("groups-empty-title");
  empty_title_->setAlignment(Qt::AlignCenter);
  ec->addWidget(empty_title_);
  empty_hint_ = new QLabel(empty_);
  empty_hint_->setObjectName("groups-empty-hint");
  empty_hint_->setAlignment(Qt::AlignCenter);
  empty_hint_->setWordWrap(true);
  ec->addWidget(empty_hint_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  clear_ = new Button("groups-clear", Q(locales::GroupsClearSearch()), nullptr, kButtonSecondary, empty_);
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    // The page's query and the text in the field are separate state, so both are cleared.
    // Otherwise the field could go on showing a search that no longer applies.
    page_->SetQuery("");
    search_->SetText("");
    Schedule();
  });
  buttons->addWidget(clear_);
  empty_new_ = new Button("groups-empty-new", Q(locales::GroupsNew()), &icons::Plus(), kButtonCreate, empty_);
  Relabel(empty_new_, [add = empty_new_] { add->SetLabel(Q(locales::GroupsNew())); });
  connect(empty_new_, &QAbstractButton::clicked, this, [this] {
    page_->OpenNew();
    Schedule();
  });
  buttons->addWidget(empty_new_);
  buttons->addStretch(1);
  ec->addLayout(buttons);
  ec->addStretch(1);
  empty_->hide();
}

// Applies style_ to the parts that BuildStates made and to the range label. The texts get their
// look through font and palette, and only the banner's frame uses a style sheet.
void GroupsPageView::StyleStates() {
  const ThemeRecord& t = style_.theme;
  const auto sized = [](QWidget* w, double size, int weight) {
    QFont f = w->font();
    // Qt requires a pixel size above zero, so a very small scaled size ends up as 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    f.setWeight(static_cast<QFont::Weight>(weight));
    w->setFont(f);
  };
  const auto coloured = [](QWidget* w, Color c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, ToQColor(c));
    w->setPalette(p);
  };
  banner_->setStyleSheet(QStringLiteral("QFrame#groups-error { background: %1; border: 1px solid %2; "
                                        "border-radius: 6px; }")
                             .arg(Css(WithAlpha(t.danger, 0.04)), Css(WithAlpha(t.danger, 0.2))));
  sized(banner_text_, style_.font(12.0 / 14.0), QFont::Normal);
  coloured(banner_text_, t.danger);
  spinner_->setFixedSize(22, 22);
  sized(loading_text_, 12, QFont::Normal);
  coloured(loading_text_, t.text_muted);
  empty_icon_->setPixmap(icons::Folder().Pixmap(QSize(26, 26), ToQColor(t.text_muted), devicePixelRatioF()));
  sized(empty_title_, 13, QFont::Medium);
  coloured(empty_title_, t.text);
  sized(empty_hint_, 12, QFont::Normal);
  coloured(empty_hint_, t.text_muted);
  sized(range_, style_.font(12.0 / 14.0), QFont::Normal);
}

// Makes one card with a fixed size for one group. It neither places nor shows it; Refresh does
// both, and throws the card away on the next pass.
QWidget* GroupsPageView::Card(const db::Group& group, int width, QWidget* parent) {
  const ThemeRecord& t = style_.theme;
  auto* card = new QFrame(parent);
  card->setObjectName(Q(group.ID));
  // Marks the widget as a card, so that Refresh can find it among the grid's children and remove
  // it.
  card->setProperty("group-card", true);
  card->setAccessibleName(Q(group.Name));
  card->setFixedSize(width, kCardHeight);
  // The rule names the card by its ID because a QLabel is a QFrame too: a plain QFrame rule would
  // draw the border and background around the name and the count as well.
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                          .arg(Q(group.ID), Css(style_.colors.card), Css(style_.colors.card_border)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 10, 12);
  row->setSpacing(12);
  auto* icon = new GroupIconTile(36, card);
  icon->Set(t, style_.colors, group.Icon, group.Color);
  row->addWidget(icon);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  auto* name = new QLabel(Q(group.Name), card);
  name->setObjectName("group-name");
  name->setTextFormat(Qt::PlainText);
  name->setMinimumWidth(0);
  // A long name may not ask for more room than the card has, so its width is ignored and it takes
  // what the icon and the buttons leave.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The card's style sheet would give its texts the application's font.
  SetLabelLook(name, static_cast<int>(std::lround(style_.font(13.0 / 14.0))), QFont::DemiBold, ToQColor(t.text));
  text->addWidget(name);
  // A group without an entry in the counts is shown with 0 profiles; looking it up this way adds
  // nothing to the map.
  const auto count = page_->counts.contains(group.ID) ? page_->counts.at(group.ID) : 0;
  auto* profiles = new QLabel(Q(locales::GroupsProfileCount(count)), card);
  profiles->setObjectName("group-count");
  SetLabelLook(profiles, static_cast<int>(std::lround(style_.font(12.0 / 14.0))), QFont::Normal,
               ToQColor(t.text_muted));
  text->addWidget(profiles);
  row->addLayout(text, 1);
  auto* edit = new IconButton("edit", icons::Pencil(), Q(locales::GroupsEdit()), 14, card);
  // The group is captured by copy, here and for delete, so the handler does not depend on the
  // page's list staying as it was when the card was made.
  connect(edit, &QAbstractButton::clicked, this, [this, group] {
    page_->OpenEdit(group);
    Schedule();
  });
  auto* remove = new IconButton("delete", icons::Trash(), Q(locales::GroupsDelete()), 14, card);
  connect(remove, &QAbstractButton::clicked, this, [this, group] {
    page_->AskDelete(group);
    Schedule();
  });
  row->addWidget(edit);
  row->addWidget(remove);
  return card;
}

// One full pass from the page's state to the widgets. The page's frame comes first, so that the
// banner, the layout and the cards below all draw the same, newest state.
void GroupsPageView::Refresh() {
  // Cleared at the start, so that a Schedule called during this pass still brings another one
  // after it.
  scheduled_ = false;
  // A call that arrives inside a running pass returns at once, since it would otherwise remove
  // cards that the outer pass is still placing.
  if (refreshing_) return;
  refreshing_ = true;
  // Hidden, the page does not load.
  if (isVisible()) page_->Frame();
  // The error banner stands above the grid while the page has an error.
  banner_box_->setVisible(!page_->err.empty());
  banner_text_->setText(Q(page_->err));
  banner_text_->setToolTip(Q(page_->err));
  // The layout gets the grid less its margins of 24 at the sides and 16 at top and bottom: a grid
  // of 1100 by 640 leaves 1052 by 608.
  layout_ = page_->Layout(grid_->width() - 2 * 24, grid_->height() - 2 * 16);
  // Cards are replaced on each pass and not updated. The old ones are hidden at once, so they do
  // not show under the new ones, and deleted when control is back in the event loop.
  for (QWidget* old : grid_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!old->property("group-card").toBool()) continue;
    old->hide();
    old->deleteLater();
  }
  const auto groups = page_->Filtered();
  // The first read shows the loading state; then, with no group to show,
  // the empty state: for a search, a way to clear it; else the first group.
  const bool loading = page_->loading && page_->groups.empty();
  // Loading counts only while there are no groups at all, so a reload keeps the cards on screen
  // and shows its progress on the refresh button alone.
  const bool empty = !loading && groups.empty();
  loading_->setVisible(loading);
  empty_->setVisible(empty);
  if (loading) loading_->setGeometry(grid_->rect());
  if (empty) {
    const bool searched = !page_->query.empty();
    empty_title_->setText(Q(searched ? locales::GroupsNoResults() : locales::GroupsEmpty()));
    empty_hint_->setText(Q(searched ? locales::GroupsNoResultsHint() : locales::GroupsHint()));
    clear_->setVisible(searched);
    empty_new_->setVisible(!searched);
    empty_->setGeometry(grid_->rect());
  }
  refresh_->SetDisabled(page_->loading);
  refresh_->SetBusy(page_->loading);
  // The columns share the grid's width (each card 260 at least).
  const int card_width =
      std::max(kCardWidth, (grid_->width() - 2 * 24 - (layout_.columns - 1) * kGap) / std::max(1, layout_.columns));
  // The second test keeps the index inside the filtered list, whatever end the layout gives.
  for (std::size_t i = layout_.first; i < layout_.end && i < groups.size(); ++i) {
    // Position within this page, counted from 0. With a grid 1100 wide and 3 columns a card is
    // (1100 - 48 - 24) / 3 = 342 wide, and position 4 goes to column 1, row 1: x = 24 + 354 = 378,
    // y = 16 + 86 = 102.
    const int at = static_cast<int>(i - layout_.first);
    QWidget* card = Card(*groups[i], card_width, grid_);
    card->move(24 + (at % layout_.columns) * (card_width + kGap), 16 + (at / layout_.columns) * (kCardHeight + kGap));
    // A card made now has missed the last Restyle of the view, so it is styled here, before it is
    // shown.
    RestyleAll(card, style_);
    card->show();
  }
  range_->setText(Q(page_->RangeText()));
  // The number in the placeholder is of all the groups, not of those that match the search.
  search_->SetPlaceholder(Q(locales::GroupsSearch(static_cast<std::int64_t>(page_->groups.size()))));
  previous_->SetDisabled(layout_.page <= 1);
  next_->SetDisabled(layout_.page >= layout_.pages);
  form_->Current().Refresh(style_);
  delete_->SetBusy(page_->deleting);
  // The flag stays set while the dialog is open, so the test for an open dialog keeps each pass
  // from opening it again.
  if (page_->delete_open && !delete_->is_open()) delete_->Open();
  refreshing_ = false;
  // Another frame once the grid has a size to lay out in: a hidden page, or
  // one whose grid has no room yet, gets its frame from its show or resize.
  if (layout_.again && isVisible() && grid_->width() > 2 * 24 && grid_->height() > 2 * 16) Schedule();
  // Called at the end of each pass that was not nested, after the widgets have been brought up to
  // date.
  if (on_frame_) on_frame_();
}

}  // namespace wrenmoor::gui
