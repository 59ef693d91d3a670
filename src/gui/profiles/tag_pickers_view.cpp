#include "gui/profiles/tag_pickers_view.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/frame_paint.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace pf = profiles;

// The length is passed along, so the view need not end in a null byte.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A plain one-line label at `size` px in `color`.
QLabel* Caption(QWidget* parent, const QString& text, const char* key, double size, Color color, int weight = 400) {
  auto* label = new QLabel(text, parent);
  if (key) label->setObjectName(key);
  // Tag names and messages are shown letter by letter; with automatic detection, a tag such as
  // <b>x</b> would be rendered as markup.
  label->setTextFormat(Qt::PlainText);
  // The size is rounded to whole pixels and held at 1 or more, so 11.6 becomes 12 and 0.2 becomes
  // 1.
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                           .arg(Css(color))
                           .arg(std::max(1L, std::lround(size)))
                           .arg(weight));
  return label;
}

// The theme's font is a list of families parted by a comma and a space, tried in that order; an
// empty list keeps the application's font. The size stays at 1 or more because Qt refuses a pixel
// size of zero or less.
QFont ThemeFont(const ThemeRecord& theme, double size) {
  QFont font;
  if (!theme.font.empty()) font.setFamilies(Q(theme.font).split(QStringLiteral(", ")));
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  return font;
}

// The warning colour: 80 % of the way from the text colour to #e96868.
Color Warning(const ThemeRecord& theme) { return Mix(theme.text, Color{0xe9, 0x68, 0x68, 255}, 0.8); }

// A widget put in place of `old` in its layout; `old` goes later (it may
// be the sender of the click being handled).
void Swap(QBoxLayout* layout, QWidget*& old, QWidget* fresh) {
  // The new widget takes the same place in the layout. The old one is hidden at once, since it
  // lives until the event loop runs again and would otherwise be painted over the new one. The
  // pointer is passed by reference, so the caller's member names the new widget from here on.
  layout->replaceWidget(old, fresh);
  old->hide();
  old->deleteLater();
  old = fresh;
}

// The cast is not checked: the widget must have a parent whose layout is a QBoxLayout, as the
// placeholders made in the two body constructors do.
QBoxLayout* BoxOf(QWidget* w) { return static_cast<QBoxLayout*>(w->parentWidget()->layout()); }

// tagDraft: the chosen tags as removable chips in a wrapping box; an empty
// widget for none.
QWidget* DraftBox(const std::vector<std::string>& tags, bool disabled,
                  const std::function<void(const std::string&)>& remove, const KitStyle& style, QWidget* parent) {
  auto* holder = new QWidget(parent);
  holder->setObjectName("tag-draft");
  auto* margin = new QVBoxLayout(holder);
  margin->setContentsMargins(12, 10, 12, 0);
  if (tags.empty()) {
    holder->setContentsMargins(0, 0, 0, 0);
    margin->setContentsMargins(0, 0, 0, 0);
    holder->setFixedHeight(0);
    return holder;
  }
  auto* scroll = new QScrollArea(holder);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(100);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: 1px solid %2; border-radius: 6px; }")
                            .arg(Css(style.colors.control_muted), Css(style.theme.border)));
  auto* flow = new ChipFlow(5);
  flow->setContentsMargins(8, 8, 8, 8);
  flow->setAutoFillBackground(false);
  for (const std::string& tag : tags) {
    auto* chip = new TagChipView(
        tag, tag, false, disabled, [remove, tag] { remove(tag); }, flow);
    chip->Restyle(style);
    flow->Add(chip);
  }
  scroll->setWidget(flow);
  // As high as the chips at the pop-over's width, up to the cap.
  scroll->setFixedHeight(std::min(100, flow->heightForWidth(320 - 24 - 2) + 2));
  margin->addWidget(scroll);
  return holder;
}

// App.tagOptions: one row per option, ticked when it is selected.
class OptionRow : public Hovering<QAbstractButton> {
 public:
  OptionRow(const std::string& tag, bool selected, bool disabled, const KitStyle& style, QWidget* parent)
      : Hovering<QAbstractButton>(parent), selected_(selected), style_(style) {
    setObjectName(Q(tag));
    setAccessibleName(Q(tag));
    setCheckable(true);
    // This tells Qt and assistive tools the state. The painting goes by selected_ instead, so a
    // click changes the tick when the list is rebuilt, not through Qt's own toggling.
    setChecked(selected);
    setMinimumHeight(32);
    setMinimumWidth(0);
    // With the width ignored and a hint of zero, a long tag cannot widen the list; the row takes
    // whatever width the list has.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    // The left margin keeps clear of the tick box that paintEvent draws: 6 px to the box, 16 for
    // the box and 8 after it. A change to either place needs the same change in the other.
    row->setContentsMargins(6 + 16 + 8, 4, 6, 4);
    row->setSpacing(8);
    auto* chip = new TagChipView("chip", tag, false, false, nullptr, this);
    // Clicks and hovering pass through the chip to the row, so the whole row acts as one button.
    chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    chip->Restyle(style);
    row->addWidget(chip, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch(1);
    ProfileDisabled(this, disabled);
  }
  QSize sizeHint() const override { return QSize(0, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    std::optional<Color> fill;
    if (selected_) fill = style_.colors.accent_softer;
    // Hovering replaces the fill chosen above, with a stronger tint for a ticked row and a neutral
    // one for the others. An unticked row without the pointer over it gets no fill.
    if (hovered() && isEnabled()) fill = selected_ ? style_.colors.accent_soft : style_.colors.control_muted;
    if (fill) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), 5, 5);
      p.fillPath(path, ToQColor(*fill));
    }
    // Centred in the row: at a height of 32 the box starts at y = 8.
    const QRectF box(6, (height() - 16) / 2.0, 16, 16);
    QPainterPath square;
    // The half-pixel inset puts the middle of the 1 px outline on pixel centres, so it is drawn
    // sharp and stays within the box.
    square.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    if (selected_) {
      p.fillPath(square, ToQColor(style_.theme.accent));
      p.drawPixmap(box.adjusted(2, 2, -2, -2).toRect(),
                   icons::Check().Pixmap(QSize(12, 12), ToQColor(style_.colors.accent_ink), devicePixelRatioF()));
    } else {
      p.fillPath(square, ToQColor(style_.theme.surface));
      p.setPen(QPen(ToQColor(style_.colors.control_border), 1));
      p.drawPath(square);
    }
  }

 private:
  bool selected_;
  KitStyle style_;
};

// Builds the whole list afresh from the options and the selection; nothing is kept between two
// calls. The rows hold copies of the toggle function, so the caller's may go out of scope.
QWidget* OptionList(const std::vector<std::string>& options, const std::vector<std::string>& selected, bool disabled,
                    const std::function<void(const std::string&)>& toggle, const KitStyle& style, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName("tag-options");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(242);
  scroll->setMinimumHeight(0);
  scroll->setContentsMargins(6, 0, 6, 6);
  auto* list = new QWidget();
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(6, 2, 6, 2);
  column->setSpacing(0);
  for (const std::string& tag : options) {
    const bool on = std::find(selected.begin(), selected.end(), tag) != selected.end();
    auto* row = new OptionRow(tag, on, disabled, style, list);
    QObject::connect(row, &QAbstractButton::clicked, row, [toggle, tag, disabled] {
      if (!disabled) toggle(tag);
    });
    column->addWidget(row);
  }
  column->addStretch(1);
  scroll->setWidget(list);
  const int rows = static_cast<int>(options.size());
  // Each row is 32 px and the 4 are the column's top and bottom margins. Seven options give 228
  // px; eight would need 260, so the list stays at 242 and scrolls.
  scroll->setFixedHeight(std::min(242, rows * 32 + 4));
  return scroll;
}

// tagManageButton: closes its pop-over (`close` may refuse) and opens the
// manager. The hooks are copied: the pop-over goes with the closing.
Button* ManageButton(QWidget* parent, const TagPickerHooks& hooks, std::function<bool()> close) {
  auto* b = new Button("manage", Q(locales::ProfilesManageTags()), &icons::SlidersHorizontal(), kButtonGhost, parent);
  b->setFixedHeight(32);
  b->setMinimumWidth(0);
  QObject::connect(b, &QAbstractButton::clicked, b,
                   [close = std::move(close), manage = hooks.manage, changed = hooks.changed] {
                     // A refusal leaves everything as it was. Otherwise the pop-over's state is
                     // closed first, then the manager is asked for, and the owner is told once,
                     // after both.
                     if (!close()) return;
                     manage();
                     changed();
                   });
  return b;
}

// With a non-null count_out the header gets an empty count label at its right end and hands it
// back for the caller to fill; with null there is none. The title takes the spare width, so what
// is added later also lands at the right.
QWidget* Header(QWidget* parent, const std::string& title, const KitStyle& style, QLabel** count_out) {
  auto* header = new QWidget(parent);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 12, 12, 0);
  row->setSpacing(7);
  header->setMinimumHeight(32);
  row->addWidget(IconLabel(header, icons::Tags(), 14, style.theme.text_muted));
  row->addWidget(Caption(header, Q(title), "tags-title", style.font(0.857143), style.theme.text, 600), 1);
  if (count_out) {
    *count_out = Caption(header, QString(), "tags-count", style.font(0.785714), style.theme.text_muted);
    row->addWidget(*count_out);
  }
  return header;
}

QWidget* EmptyLine(QWidget* parent, const std::string& text, const KitStyle& style) {
  auto* label = Caption(parent, Q(text), "tags-empty", style.font(0.857143), style.theme.text_muted);
  label->setAlignment(Qt::AlignCenter);
  label->setContentsMargins(12, 14, 12, 20);
  return label;
}

QWidget* Footer(QWidget* parent, const KitStyle& style, int vertical, int gap) {
  auto* footer = new QFrame(parent);
  footer->setObjectName("tags-footer");
  // The selector names this one frame. A bare QFrame rule would also reach the labels inside,
  // which are frames too, and give each of them the top border.
  footer->setStyleSheet(QStringLiteral("QFrame#tags-footer { background: %1; border-top: 1px solid %2; }")
                            .arg(Css(style.colors.control_muted), Css(style.theme.border)));
  // Callers cast the footer's layout back to QHBoxLayout, so the type made here must stay the
  // same.
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(12, vertical, 12, vertical);
  row->setSpacing(gap);
  return footer;
}

void FooterButton(Button* b) {
  b->setFixedHeight(34);
  b->setMinimumWidth(64);
}

}  // namespace

// ---- ChipFlow

ChipFlow::ChipFlow(int gap, QWidget* parent) : QWidget(parent), gap_(gap) {
  setMinimumWidth(0);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes the parent layout ask heightForWidth, without which the wrapped rows would get the
  // height of some other width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The flow becomes the item's parent and so its owner; items_ holds plain pointers in the order of
// display.
void ChipFlow::Add(QWidget* item) {
  item->setParent(this);
  items_.push_back(item);
  Relayout();
}

void ChipFlow::Insert(std::size_t index, QWidget* item) {
  item->setParent(this);
  // An index past the end is brought back to the end, so it appends instead of stepping outside
  // the vector.
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), item);
  Relayout();
}

// Walks the visible items from left to right and starts a new row when one would cross the right
// edge. Measuring and placing share this walk, so the height reported is the height used. With no
// margins, a gap of 5, a width of 100 and items 40, 40 and 30 wide and 20 high, the first two sit
// at x = 0 and 45; the third would end at 120, so it goes to y = 25. The result is 45 high with 2
// rows.
int ChipFlow::Place(int width, bool apply, int* rows) const {
  const QMargins m = contentsMargins();
  const int left = m.left();
  // Keeps at least one pixel of row even when the width is zero or smaller than the margins, so
  // the item widths below do not turn negative.
  const int right = std::max(left + 1, width - m.right());
  int x = left, y = m.top(), line = 0, count = 0;
  for (QWidget* item : items_) {
    if (item->isHidden()) continue;
    QSize size = item->sizeHint();
    // An item gets its wished width, cut to the row's width and to its own maximum. Pack relies on
    // the last of these to shorten long tags.
    size.setWidth(std::min({size.width(), right - left, std::max(0, item->maximumWidth())}));
    // A row breaks only once something is in it; the check on line keeps an item as wide as the
    // row from leaving an empty row above itself.
    if (line > 0 && x + size.width() > right) {
      x = left;
      y += line + gap_;
      line = 0;
    }
    // True for the first item of a row, so each row is counted once; with no visible items the
    // count stays 0.
    if (line == 0 && x == left) ++count;
    if (apply) item->setGeometry(x, y, size.width(), size.height());
    x += size.width() + gap_;
    line = std::max(line, size.height());
  }
  if (rows) *rows = count;
  return y + line + m.bottom();
}

int ChipFlow::heightForWidth(int width) const { return Place(Wrap(width), false); }

void ChipFlow::SetWrapWidth(int width) {
  if (width == wrap_width_) return;
  wrap_width_ = width;
  Place(Wrap(this->width()), true);
}

QSize ChipFlow::sizeHint() const {
  int width = 0;
  for (QWidget* item : items_) {
    if (!item->isHidden()) width += item->sizeHint().width() + gap_;
  }
  // The sum above adds a gap after each item, one too many, so the last is taken off; with no
  // items the result is held at zero. The hint is the width at which all items fit on one row.
  const int w = std::max(0, width - gap_) + contentsMargins().left() + contentsMargins().right();
  return QSize(w, heightForWidth(this->width() > 0 ? this->width() : w));
}

// A minimum width of zero lets the flow be squeezed and wrap instead of forcing its parent wider.
// Before the first layout, 1 px is used as the width.
QSize ChipFlow::minimumSizeHint() const { return QSize(0, heightForWidth(width() > 0 ? width() : 1)); }

void ChipFlow::Relayout() {
  Place(Wrap(width()), true);
  updateGeometry();
}

int ChipFlow::rows() const {
  int n = 0;
  Place(Wrap(width()), false, &n);
  return n;
}

void ChipFlow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Place(Wrap(width()), true);
}

// ---- PackedTags

PackedTags::PackedTags(const std::vector<std::string>& tags, std::size_t limit, const KitStyle& style, QWidget* parent)
    : ChipFlow(4, parent), limit_(limit) {
  setObjectName("packed-tags");
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  SetTags(tags, style);
}

// Chips are reused by position and made only when there are more tags than before. Going from 5
// tags to 3 keeps five chips, and Pack hides the last two. The measured widths are rebuilt in
// full, in the order of the tags.
void PackedTags::SetTags(const std::vector<std::string>& tags, const KitStyle& style) {
  const QFont chip_font = ThemeFont(style.theme, style.font(11.0 / 14.0));
  text_widths_.clear();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i == chips_.size()) {
      auto* chip = new TagChipView(std::to_string(i), tags[i], true, false, nullptr, this);
      chip->setMaximumWidth(120);
      chips_.push_back(chip);
      // Put at its own index because the "+n" label, once made, is the last item; appending would
      // place the new chip behind it.
      Insert(i, chip);
    }
    chips_[i]->SetTag(tags[i], style);
    text_widths_.push_back(static_cast<float>(TextAdvance(chip_font, Q(tags[i]))));
  }
  count_ = tags.size();
  more_ink_ = ToQColor(style.theme.text_muted);
  // Room for the count is measured with the total, which has at least as many digits as the number
  // of tags left over. For 12 tags that is the width of "+12", even if "+9" is shown in the end.
  overflow_ = static_cast<float>(TextAdvance(ThemeFont(style.theme, 11), QStringLiteral("+%1").arg(tags.size())));
  // No real width equals -1, so the next Pack runs even if the width is the same as before; the
  // tags may have changed.
  packed_width_ = -1;
  // While hidden or not yet sized there is no width to go by, so 0 is passed. Otherwise the 8
  // added here must match the 8 in resizeEvent.
  Pack(width() > 0 && isVisible() ? width() + 8 : 0);
}

void PackedTags::SetShownWidth(int width) {
  if (width == shown_width_) return;
  shown_width_ = width;
  SetWrapWidth(width);
  if (this->width() > 0 && isVisible()) Pack(this->width() + 8);
}

void PackedTags::Pack(int width) {
  if (shown_width_ >= 0) width = std::min(width, shown_width_ + 8);
  if (width == packed_width_) return;
  packed_width_ = width;
  shown_ = pf::PackedTagChips(text_widths_, static_cast<float>(width), overflow_, limit_);
  const int cap = width > 8 ? std::min(width - 8, 120) : 120;
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    chips_[i]->setMaximumWidth(cap);
    chips_[i]->setVisible(i < shown_);
  }
  // The count of the others, made once a row has more tags than room.
  if (shown_ < count_ && !more_) {
    more_ = new MeasuredLabel(this);
    more_->setObjectName("more-tags");
    // Its own font and colour rather than a sheet.
    SetLabelLook(more_, 11, QFont::Normal, more_ink_);
    more_->setFixedHeight(18);
    Add(more_);
  }
  if (more_) {
    more_->setText(QStringLiteral("+%1").arg(count_ - shown_));
    more_->setVisible(shown_ < count_);
  }
  Relayout();
}

void PackedTags::resizeEvent(QResizeEvent* event) {
  ChipFlow::resizeEvent(event);
  // The trigger is the cell's width plus its 4 px reach to the left.
  Pack(width() + 8);
}

// ---- Editor

TagEditorBody::TagEditorBody(pf::TagEditor& state, TagPickerHooks hooks, const KitStyle& style, QWidget* parent)
    : QWidget(parent), state_(state), hooks_(std::move(hooks)), style_(style) {
  setObjectName("tag-editor");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(Header(this, locales::ProfilesEditTags(), style, &count_));
  draft_ = new QWidget(this);
  column->addWidget(draft_);
  auto* search_box = new QWidget(this);
  auto* sb = new QVBoxLayout(search_box);
  sb->setContentsMargins(12, 10, 12, 6);
  search_ =
      new SearchField(SearchField::Kind::kInline, "tag-search", Q(locales::ProfilesTagsSearchOrCreate()), search_box);
  search_->Restyle(style);
  sb->addWidget(search_);
  column->addWidget(search_box);
  search_->OnChanged([this](const std::string& text) {
    state_.query = text;
    Fill();
  });
  connect(search_->input(), &QLineEdit::returnPressed, this, [this] {
    state_.AddTyped();
    Fill();
  });
  options_ = new QWidget(this);
  column->addWidget(options_);
  error_ = Caption(this, QString(), "tags-error", 12, Warning(style.theme));
  error_->setWordWrap(true);
  SetAccessibleRole(error_, QAccessible::StatusBar);
  error_->setStyleSheet(
      error_->styleSheet() +
      QStringLiteral("QLabel { border: 1px solid %1; background: %2; border-radius: 6px; padding: 8px; "
                     "margin: 6px 12px; }")
          .arg(Css(Color{0xe9, 0x68, 0x68, 77}), Css(Color{0xe9, 0x68, 0x68, 15})));
  column->addWidget(error_);
  column->addStretch(1);
  QWidget* footer = Footer(this, style, 10, 8);
  auto* fr = static_cast<QHBoxLayout*>(footer->layout());
  if (hooks_.manage) {
    manage_ = ManageButton(footer, hooks_, [this] { return state_.Close(); });
    fr->addWidget(manage_);
  }
  fr->addStretch(1);
  cancel_ = new Button("cancel", Q(locales::CommonCancel()), nullptr, kButtonSecondary, footer);
  save_ = new Button("save", Q(locales::CommonSave()), nullptr, kButtonPrimary, footer);
  for (Button* b : {cancel_, save_}) {
    FooterButton(b);
    fr->addWidget(b);
  }
  connect(cancel_, &QAbstractButton::clicked, this, [this] {
    if (state_.Close()) hooks_.changed();
  });
  connect(save_, &QAbstractButton::clicked, this, [this] { Save(); });
  column->addWidget(footer);
  RestyleAll(this, style);
  Fill();
}

// Starts a save if the state hands out tags for one, and shows the new state before the hook is
// called. The answer is written to the state and the owner is told; this widget is not touched by
// it.
void TagEditorBody::Save() {
  auto tags = state_.BeginSave();
  if (!tags) return;
  Fill();
  // The page's update answers on the event loop while the page lives; the
  // pop-over may have gone with its row by then.
  pf::TagEditor* state = &state_;
  auto error_text = hooks_.error_text;
  auto changed = hooks_.changed;
  // Captures no `this`: only the address of the state and copies of the two functions. A false
  // error means success and goes in with an empty text.
  hooks_.save(std::move(*tags), [state, error_text, changed](base::Error e) {
    state->Saved(e, e ? error_text(e) : std::string());
    changed();
  });
}

void TagEditorBody::Fill() {
  const bool saving = state_.saving;
  const pf::TagOptions o =
      pf::TagPickerOptions(hooks_.all_tags(), state_.draft, state_.query, locales::CurrentLocale());
  count_->setText(Q(locales::ProfilesTagsSelected(static_cast<std::int64_t>(state_.draft.size()))));
  auto toggle = [this](const std::string& tag) {
    state_.Toggle(tag);
    if (search_->text() != state_.query) search_->SetText(state_.query);
    QTimer::singleShot(0, this, [this] { Fill(); });
  };
  Swap(BoxOf(draft_), draft_, DraftBox(state_.draft, saving, toggle, style_, this));
  if (search_->text() != state_.query) search_->SetText(state_.query);
  search_->SetDisabled(saving);

  auto* options = new QWidget(this);
  options->setObjectName("tag-editor-options");
  auto* oc = new QVBoxLayout(options);
  oc->setContentsMargins(0, 0, 0, 0);
  oc->setSpacing(0);
  if (!o.visible.empty()) oc->addWidget(OptionList(o.visible, state_.draft, saving, toggle, style_, options));
  if (o.create) {
    const QString label = Q(locales::ProfilesCreateTag(o.typed));
    auto* create = new InlineMenuRow("create", label, saving, options);
    create->content()->setSpacing(7);
    create->content()->addWidget(IconLabel(create, icons::Plus(), 14, style_.theme.accent));
    auto* text = Caption(create, label, "create-text", style_.font(0.857143), style_.theme.text);
    create->content()->addWidget(text, 1);
    create->content()->addWidget(
        Caption(create, QStringLiteral("↵"), nullptr, style_.font(0.928571), style_.theme.text_muted));
    create->Restyle(style_);
    connect(create, &QAbstractButton::clicked, this, [this] {
      if (state_.saving || state_.Typed().empty()) return;
      state_.AddTyped();
      QTimer::singleShot(0, this, [this] { Fill(); });
    });
    auto* wrap = new QWidget(options);
    auto* wl = new QVBoxLayout(wrap);
    wl->setContentsMargins(6, 0, 6, 6);
    wl->addWidget(create);
    oc->addWidget(wrap);
  }
  if (o.visible.empty() && !o.create) oc->addWidget(EmptyLine(options, locales::ProfilesNoTagsYet(), style_));
  Swap(BoxOf(options_), options_, options);

  error_->setText(Q(state_.err));
  error_->setVisible(!state_.err.empty());
  if (manage_) ProfileDisabled(manage_, saving);
  cancel_->SetDisabled(saving);
  save_->SetBusy(saving);
  if (QWidget* w = window(); w && w->isVisible()) w->adjustSize();
}

// ---- Filter

TagFilterBody::TagFilterBody(pf::TagFilter& state, std::vector<std::string>& selection, TagPickerHooks hooks,
                             const KitStyle& style, QWidget* parent)
    : QWidget(parent), state_(state), selection_(selection), hooks_(std::move(hooks)), style_(style) {
  setObjectName("tag-filter-body");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* header = Header(this, locales::ProfilesFilterTags(), style, nullptr);
  clear_ = new Button("clear", Q(locales::ProfilesClearTags()), nullptr, kButtonGhost, header);
  clear_->setFixedHeight(24);
  header->layout()->addWidget(clear_);
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    if (pf::UniqueTags(selection_).empty()) return;
    selection_ = {};
    hooks_.changed();
    Fill();
  });
  column->addWidget(header);
  auto* all =
      Caption(this, Q(locales::ProfilesTagsMatchAll()), "tags-match-all", style.font(0.785714), style.theme.text_muted);
  all->setContentsMargins(12, 4, 12, 0);
  column->addWidget(all);
  draft_ = new QWidget(this);
  column->addWidget(draft_);
  auto* search_box = new QWidget(this);
  auto* sb = new QVBoxLayout(search_box);
  sb->setContentsMargins(12, 10, 12, 6);
  search_ = new SearchField(SearchField::Kind::kInline, "tag-search", Q(locales::ProfilesSearchTags()), search_box);
  sb->addWidget(search_);
  column->addWidget(search_box);
  search_->OnChanged([this](const std::string& text) {
    state_.query = text;
    Fill();
  });
  options_ = new QWidget(this);
  column->addWidget(options_);
  column->addStretch(1);
  QWidget* footer = Footer(this, style, 8, 10);
  auto* fr = static_cast<QHBoxLayout*>(footer->layout());
  if (hooks_.manage) {
    fr->addWidget(ManageButton(footer, hooks_, [this] {
      state_.open = false;
      return true;
    }));
  }
  fr->addStretch(1);
  count_ = Caption(footer, QString(), "tag-count", style.font(0.785714), style.theme.text_muted);
  fr->addWidget(count_);
  column->addWidget(footer);
  RestyleAll(this, style);
  Fill();
}

// Filtering takes effect at each click, with no save step: the shared selection is reduced to
// unique tags, toggled and reported. The rebuild is deferred because the clicked chip or row is
// still handling its click.
void TagFilterBody::Toggle(const std::string& tag) {
  selection_ = pf::ToggleTag(pf::UniqueTags(selection_), tag);
  hooks_.changed();
  QTimer::singleShot(0, this, [this] { Fill(); });
}

void TagFilterBody::Fill() {
  const std::vector<std::string> all = hooks_.all_tags();
  const std::vector<std::string> s = pf::UniqueTags(selection_);
  const pf::TagOptions o = pf::TagPickerOptions(all, s, state_.query, locales::CurrentLocale());
  ProfileDisabled(clear_, s.empty());
  auto toggle = [this](const std::string& tag) { Toggle(tag); };
  Swap(BoxOf(draft_), draft_, DraftBox(s, false, toggle, style_, this));
  if (search_->text() != state_.query) search_->SetText(state_.query);
  QWidget* options = nullptr;
  if (!o.visible.empty()) {
    options = OptionList(o.visible, s, false, toggle, style_, this);
  } else {
    // A query of nothing but spaces does not count as a search, so it leads to the "no tags yet"
    // text and not to "no matches".
    const bool searched = !base::TrimSpace(state_.query).empty();
    options = EmptyLine(this, searched ? locales::ProfilesNoMatchingTags() : locales::ProfilesNoTagsYet(), style_);
  }
  Swap(BoxOf(options_), options_, options);
  // Counts the distinct tags that exist, not the ones that match the search.
  count_->setText(Q(locales::ProfilesTagCount(static_cast<std::int64_t>(pf::UniqueTags(all).size()))));
  if (QWidget* w = window(); w && w->isVisible()) w->adjustSize();
}

// ---- Filter button

TagFilterButton::TagFilterButton(QWidget* parent) : Hovering<QAbstractButton>(parent) {
  setObjectName("tag-filter");
  Relabel(this, [this] { setAccessibleName(Q(locales::ProfilesFilterTags())); });
  setFixedHeight(32);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  ProfilePointer(this);
  Set({}, false);
}

// Compares the new values with the old ones to do no more work than needed. A changed text or
// count alters the width and needs a new layout; a change of open or active alone affects only
// colours and the chevron, so a repaint is enough.
void TagFilterButton::Set(const std::vector<std::string>& selection, bool open) {
  const std::vector<std::string> s = pf::UniqueTags(selection);
  const pf::TagFilterLabel label = pf::FilterLabel(s);
  const QString text = Q(label.text);
  const bool changed = text != label_ || static_cast<int>(label.more) != more_;
  const bool looks = changed || active_ != !s.empty() || open_ != open;
  label_ = text;
  more_ = static_cast<int>(label.more);
  active_ = !s.empty();
  open_ = open;
  // Lists the whole selection, since the button itself may shorten the label and fold the rest
  // into a number.
  const QString tip = Q(s.empty() ? locales::ProfilesTagsMatchAll() : base::Join(s, " · "));
  if (toolTip() != tip) setToolTip(tip);
  if (changed) updateGeometry();
  if (looks) update();
}

void TagFilterButton::Restyle(const KitStyle& style) {
  style_ = style;
  updateGeometry();
  update();
}

// The label's natural width, capped at 180 but not below the theme's minimum for this text, which
// has the same cap. A natural width of 250 gives 180; a natural width of 60 with a minimum of 64
// gives 64.
double TagFilterButton::LabelWidth() const {
  const double size = style_.font(0.857143);
  const double natural = QFontMetricsF(ThemeFont(style_.theme, size)).horizontalAdvance(label_);
  const double minimum = std::min(TextMinWidth(style_.theme, label_.toStdString(), 400, size), 180.0);
  return std::max(std::min(natural, 180.0), minimum);
}

QSize TagFilterButton::sizeHint() const {
  double w = 10 + 14 + 6 + LabelWidth() + 6 + 12 + 10;
  if (more_ > 0)
    w += std::max(17.0, QFontMetricsF(ThemeFont(style_.theme, style_.font(0.714286)))
                                .horizontalAdvance(QStringLiteral("+%1").arg(more_)) +
                            8) +
         6;
  return QSize(static_cast<int>(std::ceil(w)), 32);
}

void TagFilterButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ThemeRecord& t = style_.theme;
  Color fill = style_.colors.control_muted, border = style_.colors.control_border, text = t.text_muted;
  // An active filter keeps its accent colours whether or not the button is hovered or open; those
  // two matter only without a selection.
  if (active_) {
    fill = style_.colors.accent_softer;
    border = style_.colors.accent_border;
    text = style_.colors.accent_ink;
  } else if (open_ || hovered()) {
    border = style_.colors.accent_border;
    text = t.text;
  }
  PaintRoundedFrame(p, QRectF(rect()), 7, fill, border);
  double x = 10;
  const double mid = height() / 2.0;
  p.drawPixmap(QPointF(x, mid - 7), icons::Tags().Pixmap(QSize(14, 14), ToQColor(text), devicePixelRatioF()));
  x += 14 + 6;
  const QFont font = ThemeFont(t, style_.font(0.857143));
  p.setFont(font);
  p.setPen(ToQColor(text));
  const double label_width = LabelWidth();
  // Cuts the label with an ellipsis at the width reserved in sizeHint, so it cannot run into the
  // badge or the chevron.
  const QString shown = QFontMetricsF(font).elidedText(label_, Qt::ElideRight, label_width);
  p.drawText(QRectF(x, 0, label_width, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
  x += label_width + 6;
  if (more_ > 0) {
    const QFont small = ThemeFont(t, style_.font(0.714286));
    const QString badge = QStringLiteral("+%1").arg(more_);
    const double bw = std::max(17.0, QFontMetricsF(small).horizontalAdvance(badge) + 8);
    QPainterPath pill;
    const QRectF box(x, mid - 8, bw, 16);
    pill.addRoundedRect(box, 4, 4);
    p.fillPath(pill, ToQColor(t.accent));
    p.setFont(small);
    p.setPen(ToQColor(AccentForeground(t.accent)));
    p.drawText(box, Qt::AlignCenter, badge);
    x += bw + 6;
  }
  const icons::LineIcon& chevron = open_ ? icons::ChevronUp() : icons::ChevronDown();
  p.drawPixmap(QPointF(x, mid - 6), chevron.Pixmap(QSize(12, 12), ToQColor(text), devicePixelRatioF()));
}

// ---- Manager

namespace {

// A dialog without inner margins, so that the header and the tinted footer reach the panel's edges
// and set their own spacing.
class TagModal : public ShadedDialog {
 public:
  TagModal(QWidget* window, const char* name, const QString& title, int width)
      : ShadedDialog(window, name, title, width) {
    modal_->content()->setContentsMargins(0, 0, 0, 0);
    modal_->content()->setSpacing(0);
  }
  void Close() {
    // Closing a closed dialog does nothing here, which lets Refresh call this freely on each pass.
    if (modal_->is_open()) modal_->Close();
  }
};

}  // namespace

class TagManagerDialog::Impl {
 public:
  Impl(QWidget* window, pf::TagManager& state, Delete remove, std::function<std::string(const base::Error&)> error_text,
       std::function<void()> changed)
      : state_(state),
        remove_(std::move(remove)),
        error_text_(std::move(error_text)),
        changed_(std::move(changed)),
        manager_(new TagModal(window, "tag-manager", Q(locales::ProfilesManageTags()), 480)),
        confirm_(new TagModal(window, "tag-delete", Q(locales::ProfilesDeleteTagTitle()), 390)) {
    // Returning false turns the dismissal down when the state will not close; otherwise the owner
    // is told and the dismissal goes on.
    manager_->modal()->OnDismiss([this] {
      if (!state_.Close()) return false;
      changed_();
      return true;
    });
    confirm_->modal()->OnDismiss([this] {
      if (!state_.Cancel()) return false;
      changed_();
      return true;
    });
    // The widgets must exist before Relabel gets a function that writes to them.
    Build();
    Relabel(manager_->modal(), [this] {
      manager_->modal()->panel()->setAccessibleName(Q(locales::ProfilesManageTags()));
      confirm_->modal()->panel()->setAccessibleName(Q(locales::ProfilesDeleteTagTitle()));
      title_->setText(Q(locales::ProfilesManageTags()));
      close_->SetLabel(Q(locales::CommonClose()));
      description_->setText(Q(locales::ProfilesManageTagsDescription()));
      search_->SetPlaceholder(Q(locales::ProfilesSearchTags()));
      list_->setAccessibleName(Q(locales::ProfilesManageTags()));
      close_footer_->SetLabel(Q(locales::CommonClose()));
      confirm_title_->setText(Q(locales::ProfilesDeleteTagTitle()));
      cancel_->SetLabel(Q(locales::CommonCancel()));
      delete_->SetLabel(Q(locales::ProfilesConfirmDeleteTag()));
      // The rows and the counts say what they say in the new language.
      if (manager_->is_open()) Fill();
    });
  }

  ~Impl() {
    // If the window has already deleted a dialog, its QPointer is null and the delete does
    // nothing.
    delete confirm_.data();
    delete manager_.data();
  }

  void Build() {
    QFrame* panel = manager_->modal()->panel();
    QVBoxLayout* c = manager_->modal()->content();
    auto* header = new QWidget(panel);
    auto* hr = new QHBoxLayout(header);
    hr->setContentsMargins(16, 12, 12, 6);
    hr->setSpacing(12);
    icon_ = new QLabel(header);
    hr->addWidget(icon_);
    title_ = new QLabel(Q(locales::ProfilesManageTags()), header);
    title_->setObjectName("manager-title");
    hr->addWidget(title_);
    badge_ = new QLabel(header);
    badge_->setObjectName("tag-total");
    hr->addWidget(badge_);
    hr->addStretch(1);
    close_ = new IconButton("close", icons::X(), Q(locales::CommonClose()), 16, header);
    close_->setFixedSize(32, 32);
    QObject::connect(close_, &QAbstractButton::clicked, close_, [this] {
      if (state_.Close()) changed_();
    });
    hr->addWidget(close_);
    c->addWidget(header);
    description_ = new QLabel(Q(locales::ProfilesManageTagsDescription()), panel);
    description_->setWordWrap(true);
    description_->setContentsMargins(16, 0, 16, 0);
    c->addWidget(description_);
    auto* search_box = new QWidget(panel);
    auto* sb = new QVBoxLayout(search_box);
    sb->setContentsMargins(16, 12, 16, 8);
    search_ = new SearchField(SearchField::Kind::kInline, "tag-search", Q(locales::ProfilesSearchTags()), search_box);
    // Filters the rows that are already here; no new usage list is needed for typing.
    search_->OnChanged([this](const std::string& text) {
      state_.query = text;
      Fill();
    });
    sb->addWidget(search_);
    c->addWidget(search_box);
    list_ = new QScrollArea(panel);
    list_->setObjectName("tag-list");
    list_->setAccessibleName(Q(locales::ProfilesManageTags()));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMaximumHeight(360);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContentsMargins(8, 0, 8, 8);
    c->addWidget(list_, 1);
    footer_ = new QFrame(panel);
    footer_->setObjectName("tags-footer");
    auto* fr = new QHBoxLayout(footer_);
    fr->setContentsMargins(16, 10, 16, 10);
    fr->addStretch(1);
    close_footer_ = new Button("close-footer", Q(locales::CommonClose()), nullptr, kButtonSecondary, footer_);
    FooterButton(close_footer_);
    QObject::connect(close_footer_, &QAbstractButton::clicked, close_footer_, [this] {
      if (state_.Close()) changed_();
    });
    fr->addWidget(close_footer_);
    c->addWidget(footer_);

    QFrame* cp = confirm_->modal()->panel();
    QVBoxLayout* cc = confirm_->modal()->content();
    auto* ch = new QWidget(cp);
    auto* chr = new QHBoxLayout(ch);
    chr->setContentsMargins(18, 18, 18, 0);
    chr->setSpacing(10);
    confirm_icon_ = new QLabel(ch);
    confirm_icon_->setFixedSize(32, 32);
    confirm_icon_->setAlignment(Qt::AlignCenter);
    chr->addWidget(confirm_icon_);
    confirm_title_ = new QLabel(Q(locales::ProfilesDeleteTagTitle()), ch);
    chr->addWidget(confirm_title_, 1);
    cc->addWidget(ch);
    pending_box_ = new QWidget(cp);
    pending_box_->setObjectName("pending-tag-box");
    auto* pb = new QHBoxLayout(pending_box_);
    pb->setContentsMargins(18, 14, 18, 0);
    cc->addWidget(pending_box_);
    confirm_text_ = new QLabel(cp);
    confirm_text_->setObjectName("delete-description");
    confirm_text_->setWordWrap(true);
    confirm_text_->setContentsMargins(18, 10, 18, 18);
    cc->addWidget(confirm_text_);
    error_ = new QLabel(cp);
    error_->setObjectName("delete-error");
    error_->setWordWrap(true);
    SetAccessibleRole(error_, QAccessible::StatusBar);
    cc->addWidget(error_);
    confirm_footer_ = new QFrame(cp);
    confirm_footer_->setObjectName("tags-footer");
    auto* cf = new QHBoxLayout(confirm_footer_);
    cf->setContentsMargins(16, 10, 16, 10);
    cf->setSpacing(8);
    cf->addStretch(1);
    cancel_ = new Button("cancel-delete", Q(locales::CommonCancel()), nullptr, kButtonSecondary, confirm_footer_);
    delete_ = new Button("confirm-delete", Q(locales::ProfilesConfirmDeleteTag()), nullptr, kButtonDangerOutline,
                         confirm_footer_);
    for (Button* b : {cancel_, delete_}) {
      FooterButton(b);
      cf->addWidget(b);
    }
    QObject::connect(cancel_, &QAbstractButton::clicked, cancel_, [this] {
      if (state_.Cancel()) changed_();
    });
    QObject::connect(delete_, &QAbstractButton::clicked, delete_, [this] {
      auto tag = state_.BeginDelete();
      if (!tag) return;
      // The owner is told before the request goes out, so the dialogs can show the state that
      // BeginDelete left.
      changed_();
      pf::TagManager* state = &state_;
      auto error_text = error_text_;
      auto changed = changed_;
      // The callback holds the state's address and copies of the functions, not `this`, so the
      // dialog may be gone when the answer comes. The state must still exist then.
      remove_(*tag, [state, error_text, changed](base::Error e) {
        state->Deleted(e, e ? error_text(e) : std::string());
        changed();
      });
    });
    cc->addWidget(confirm_footer_);
    // Made once: the texts are set again in the new language at a switch.
    Relabel(manager_->modal(), [this] {
      title_->setText(Q(locales::ProfilesManageTags()));
      manager_->modal()->panel()->setAccessibleName(title_->text());
      list_->setAccessibleName(title_->text());
      description_->setText(Q(locales::ProfilesManageTagsDescription()));
      search_->SetPlaceholder(Q(locales::ProfilesSearchTags()));
      close_->SetLabel(Q(locales::CommonClose()));
      close_footer_->SetLabel(Q(locales::CommonClose()));
      confirm_title_->setText(Q(locales::ProfilesDeleteTagTitle()));
      confirm_->modal()->panel()->setAccessibleName(confirm_title_->text());
      cancel_->SetLabel(Q(locales::CommonCancel()));
      delete_->SetLabel(Q(state_.deleting ? locales::ProfilesDeletingTag() : locales::ProfilesConfirmDeleteTag()));
      // The description carries the tag's usage count, so it can be written anew only while a tag
      // is pending.
      if (state_.pending) confirm_text_->setText(Q(locales::ProfilesDeleteTagDescription(state_.pending->count)));
      Fill();
    });
  }

  void Restyle(const KitStyle& style) {
    style_ = style;
    manager_->modal()->Restyle(style);
    confirm_->modal()->Restyle(style);
    for (FloatingModal* m : {manager_->modal(), confirm_->modal()}) {
      m->content()->setContentsMargins(0, 0, 0, 0);
      m->content()->setSpacing(0);
      m->panel()->setStyleSheet(
          QStringLiteral(
              "QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 8px; }"
              "QFrame#tags-footer { background: %3; border-top: 1px solid %4; border-bottom-left-radius: 8px;"
              " border-bottom-right-radius: 8px; }")
              .arg(Css(style.colors.popover), Css(style.colors.control_border), Css(style.colors.control_muted),
                   Css(style.theme.border)));
    }
    const ThemeRecord& t = style.theme;
    icon_->setPixmap(icons::Tags().Pixmap(QSize(14, 14), ToQColor(t.text_muted)));
    title_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(Css(t.text)));
    badge_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; padding: 1px 6px; border-radius: 4px; "
                                         "border: 1px solid %2; background: %3;")
                              .arg(Css(t.text_muted), Css(t.border), Css(style.colors.control_muted)));
    description_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Css(t.text_muted)));
    const Color warn = Warning(t);
    confirm_icon_->setPixmap(icons::Trash().Pixmap(QSize(18, 18), ToQColor(warn)));
    confirm_icon_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 7px;").arg(Css(Color{0xe9, 0x68, 0x68, 26})));
    confirm_title_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(Css(t.text)));
    confirm_text_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Css(t.text_muted)));
    error_->setStyleSheet(
        QStringLiteral("QLabel { color: %1; border: 1px solid %2; background: %3; border-radius: 6px; "
                       "padding: 8px 10px; margin: 0 18px 12px 18px; }")
            .arg(Css(warn), Css(Color{0xe9, 0x68, 0x68, 77}), Css(Color{0xe9, 0x68, 0x68, 15})));
    RestyleAll(manager_->modal()->panel(), style);
    RestyleAll(confirm_->modal()->panel(), style);
    Fill();
  }

  // Rebuilds the list from usages_, narrowed by the query, with one row per tag: chip, usage count
  // and delete button.
  void Fill() {
    const ThemeRecord& t = style_.theme;
    const std::vector<pf::TagUsage> shown = pf::FilterUsages(usages_, state_.query);
    auto* list = new QWidget();
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(4, 0, 4, 0);
    column->setSpacing(0);
    for (const pf::TagUsage& u : shown) {
      auto* row = new QWidget(list);
      row->setObjectName(Q(u.label));
      SetAccessibleRole(row, QAccessible::Row);
      row->setMinimumHeight(40);
      auto* r = new QHBoxLayout(row);
      r->setContentsMargins(4, 4, 0, 4);
      r->setSpacing(12);
      auto* chip = new TagChipView("chip", u.label, false, false, nullptr, row);
      chip->Restyle(style_);
      r->addWidget(chip, 0, Qt::AlignVCenter);
      r->addStretch(1);
      auto* usage = Caption(row, Q(locales::ProfilesTagUsage(u.count)), "usage", 11, t.text_muted);
      r->addWidget(usage);
      auto* remove = new IconButton("delete", icons::Trash(), Q(locales::ProfilesDeleteTagAria(u.label)), 15, row);
      remove->setFixedSize(32, 32);
      remove->Restyle(style_);
      // The handler takes its own copy of the usage, since the filtered list ends with this
      // function. Clicking only asks for the deletion; the confirmation dialog follows from the
      // state in Refresh.
      QObject::connect(remove, &QAbstractButton::clicked, remove, [this, u] {
        state_.Ask(u);
        changed_();
      });
      r->addWidget(remove);
      column->addWidget(row);
    }
    if (shown.empty()) {
      const bool searched = !base::TrimSpace(state_.query).empty();
      auto* empty = Caption(list, Q(searched ? locales::ProfilesNoMatchingTags() : locales::ProfilesNoTagsYet()),
                            "tags-empty", 12, t.text_muted);
      empty->setAlignment(Qt::AlignCenter);
      empty->setContentsMargins(12, 28, 12, 28);
      column->addWidget(empty);
    }
    column->addStretch(1);
    list_->setWidget(list);  // the previous list goes with it
    // The list is as high as its rows up to 360. At 40 px a row, five rows take 200, while ten
    // would need 400 and scroll instead.
    list_->setFixedHeight(std::min(360, list->sizeHint().height()));
    // The badge shows the total, whatever the search has filtered out.
    badge_->setText(QString::number(usages_.size()));
  }

  // Makes both dialogs match state_, and may be called after any change. It goes from the outside
  // in: a closed manager closes everything, then the list is brought up to date, then the
  // confirmation is opened, updated or closed.
  void Refresh(const std::vector<pf::TagUsage>& usages) {
    if (!state_.open) {
      confirm_->Close();
      manager_->Close();
      return;
    }
    if (!manager_->is_open()) {
      search_->SetText(state_.query);
      manager_->Open();
    }
    // Rows are rebuilt only when the usages changed or the query differs from the field. A call
    // for a busy flag or an error leaves the list as it is.
    if (usages != usages_ || search_->text() != state_.query) {
      usages_ = usages;
      Fill();
    }
    const bool busy = state_.Busy();
    close_->SetDisabled(busy);
    close_footer_->SetDisabled(busy);
    if (!state_.pending) {
      confirm_->Close();
      return;
    }
    // The chip and the description are set once per opening; the error and the busy state below
    // are updated on each call while the dialog is up.
    if (!confirm_->is_open()) {
      // takeAt hands over the layout item but does not delete its widget, so both are deleted
      // before the chip for the new tag goes in.
      if (QLayoutItem* old = pending_box_->layout()->takeAt(0)) {
        delete old->widget();
        delete old;
      }
      auto* chip = new TagChipView("pending-tag", state_.pending->label, false, false, nullptr, pending_box_);
      chip->Restyle(style_);
      static_cast<QHBoxLayout*>(pending_box_->layout())->insertWidget(0, chip, 0, Qt::AlignLeft);
      confirm_text_->setText(Q(locales::ProfilesDeleteTagDescription(state_.pending->count)));
      confirm_->Open();
      // With the focus on Cancel, a key press meant for something else does not confirm the
      // deletion.
      FocusSoon(cancel_);
    }
    error_->setText(Q(state_.err));
    error_->setVisible(!state_.err.empty());
    cancel_->SetDisabled(state_.deleting);
    delete_->SetBusy(state_.deleting);
    delete_->SetLabel(Q(state_.deleting ? locales::ProfilesDeletingTag() : locales::ProfilesConfirmDeleteTag()));
  }

  // Owned by the caller. It must outlive this object and also a deletion still under way, whose
  // callback writes to it.
  pf::TagManager& state_;
  Delete remove_;
  std::function<std::string(const base::Error&)> error_text_;
  std::function<void()> changed_;
  KitStyle style_;
  // The list from the last Refresh that brought a change. Fill reads it, so typing and language or
  // style changes need no new data.
  std::vector<pf::TagUsage> usages_;
  // Children of the window, which may delete them first.
  QPointer<TagModal> manager_;
  QPointer<TagModal> confirm_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* description_ = nullptr;
  IconButton* close_ = nullptr;
  SearchField* search_ = nullptr;
  QScrollArea* list_ = nullptr;
  QFrame* footer_ = nullptr;
  Button* close_footer_ = nullptr;
  QLabel* confirm_icon_ = nullptr;
  QLabel* confirm_title_ = nullptr;
  QWidget* pending_box_ = nullptr;
  QLabel* confirm_text_ = nullptr;
  QLabel* error_ = nullptr;
  QFrame* confirm_footer_ = nullptr;
  Button* cancel_ = nullptr;
  Button* delete_ = nullptr;
};

TagManagerDialog::TagManagerDialog(QWidget* window, pf::TagManager& state, Delete remove,
                                   std::function<std::string(const base::Error&)> error_text,
                                   std::function<void()> changed)
    : impl_(std::make_unique<Impl>(window, state, std::move(remove), std::move(error_text), std::move(changed))) {}

// Defined here, where Impl is a complete type; unique_ptr needs that to delete it.
TagManagerDialog::~TagManagerDialog() = default;

void TagManagerDialog::Refresh(const std::vector<pf::TagUsage>& usages) { impl_->Refresh(usages); }
void TagManagerDialog::Restyle(const KitStyle& style) { impl_->Restyle(style); }
// The dialog belongs to the window, so ask for this panel, or the one below, only while the window
// still has it.
QWidget* TagManagerDialog::panel() const { return impl_->manager_->modal()->panel(); }
QWidget* TagManagerDialog::confirm_panel() const { return impl_->confirm_->modal()->panel(); }

}  // namespace wrenmoor::gui
