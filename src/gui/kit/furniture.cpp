#include "gui/kit/furniture.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "gui/kit/label_paint.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
locales::Messages M() { return locales::Messages(AppLocale()); }

QString LabelCss(Color color, double size, int weight) {
  return QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
      .arg(Css(color))
      .arg(std::max(1, static_cast<int>(std::lround(size))))
      .arg(weight);
}

QLabel* SingleLine(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  return label;
}

// Two buttons that share the row's width.
void AddEqualButtons(QHBoxLayout* row, std::initializer_list<Button*> buttons) {
  for (Button* b : buttons) {
    b->SetRowSized(true);
    b->setMinimumSize(0, 36);
    b->setMaximumSize(QWIDGETSIZE_MAX, 36);
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(b, 1);
  }
}

}  // namespace

// ---- PageToolbar

PageToolbar::PageToolbar(const QString& title, int gap, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("page-toolbar"));
  setMinimumHeight(57);
  // Below the adaptive width the height follows the wrapped lines.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* frame = new QHBoxLayout(this);
  frame->setContentsMargins(16, 8, 16, 8);
  frame->setSpacing(0);
  actions_ = new HeaderRow(16, this);
  frame->addWidget(actions_);
  QHBoxLayout* row = actions_->row();
  row->setSpacing(gap);
  title_ = SingleLine(actions_);
  title_->setObjectName(QStringLiteral("toolbar-title"));
  title_->setText(title);
  title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  title_->setVisible(!title.isEmpty());
  row->addWidget(title_, 0, Qt::AlignVCenter);
  count_ = new NumericText(0, actions_);
  count_->setObjectName(QStringLiteral("toolbar-count"));
  count_->hide();
  row->addWidget(count_, 0, Qt::AlignVCenter);
  actions_->OnForm([this](bool adaptive) { FollowForm(adaptive); });
}

void PageToolbar::SetTitle(const QString& title) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
}

void PageToolbar::SetCount(const QString& count) {
  count_->SetText(count);
  count_->setVisible(!count.isEmpty());
}

void PageToolbar::FollowForm(bool adaptive) {
  if (adaptive) {
    setFixedHeight(57);
  } else {
    setMinimumHeight(57);
    setMaximumHeight(QWIDGETSIZE_MAX);
  }
}

void PageToolbar::Restyle(const KitStyle& style) {
  const ThemeRecord& t = style.theme;
  setStyleSheet(QStringLiteral("QFrame#%1 { border-bottom: 1px solid %2; }").arg(objectName(), Css(t.border)));
  title_->setStyleSheet(LabelCss(t.text, style.font(0.875), 600));
  count_->SetColor(t.text_muted);
  count_->Restyle(style);
}

// ---- EmptyState

EmptyState::EmptyState(const icons::LineIcon& icon, const QString& title, const QString& description, QWidget* action,
                       QWidget* parent)
    : QWidget(parent), icon_(icon) {
  setObjectName(QStringLiteral("empty-state"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addStretch(1);
  tile_ = new QLabel(this);
  tile_->setObjectName(QStringLiteral("empty-icon"));
  tile_->setFixedSize(64, 64);
  tile_->setAlignment(Qt::AlignCenter);
  column->addWidget(tile_, 0, Qt::AlignHCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_ = SingleLine(this);
  title_->setObjectName(QStringLiteral("empty-title"));
  title_->setText(title);
  title_->setAlignment(Qt::AlignCenter);
  texts->addWidget(title_);
  // A page's stack asks every page for its height at each width it lays
  // out: the wrapped text's heights are kept.
  description_ = new MeasuredLabel(this);
  description_->setTextFormat(Qt::AutoText);
  description_->setObjectName(QStringLiteral("empty-description"));
  description_->setText(description);
  description_->setWordWrap(true);
  description_->setAlignment(Qt::AlignCenter);
  description_->setVisible(!description.isEmpty());
  texts->addWidget(description_);
  column->addLayout(texts);
  if (action) column->addWidget(action, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void EmptyState::SetMeasures(const StateMeasures& measures) {
  measures_ = measures;
  auto* column = static_cast<QVBoxLayout*>(layout());
  column->setContentsMargins(measures.padding);
  column->setSpacing(measures.gap);
  setMinimumHeight(measures.min_height);
  tile_->setFixedSize(measures.tile, measures.tile);
  Restyle(style_);
}

void EmptyState::Restyle(const KitStyle& style) {
  style_ = style;
  const ThemeRecord& t = style.theme;
  const StateMeasures& m = measures_;
  tile_->setStyleSheet(QStringLiteral("background: %1; border-radius: 16px;").arg(Css(t.surface)));
  tile_->setPixmap(icon_.Pixmap(QSize(m.icon, m.icon), ToQColor(t.text_muted), devicePixelRatioF()));
  title_->setStyleSheet(LabelCss(m.title_muted ? WithAlpha(t.text, 0.6) : t.text,
                                 m.title_size > 0 ? m.title_size : style.font(1), m.title_weight));
  description_->setStyleSheet(LabelCss(t.text_muted, m.text_size > 0 ? m.text_size : style.font(0.875), 400));
}

// ---- LoadingState

LoadingState::LoadingState(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("loading-state"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  spinner_ = new LoadingIndicator(1.25 * 14, std::nullopt, this);
  column->addWidget(spinner_, 0, Qt::AlignHCenter);
  text_ = SingleLine(this);
  text_->setObjectName(QStringLiteral("loading-text"));
  text_->setText(Q(M().CommonLoading()));
  column->addWidget(text_, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

void LoadingState::SetMeasures(const StateMeasures& measures) {
  measures_ = measures;
  layout()->setContentsMargins(measures.padding);
  setMinimumHeight(measures.min_height);
  Restyle(style_);
}

void LoadingState::Restyle(const KitStyle& style) {
  style_ = style;
  const int base = static_cast<int>(std::lround(1.25 * (style.theme.font_size > 0 ? style.theme.font_size : 13)));
  layout()->setSpacing(measures_ ? measures_->gap : static_cast<int>(std::lround(2 * style.spacing())));
  const int size = measures_ ? measures_->icon : base;
  spinner_->setFixedSize(size, size);
  text_->setText(Q(M().CommonLoading()));
  const double text = measures_ && measures_->text_size > 0 ? measures_->text_size : style.font(1);
  text_->setStyleSheet(LabelCss(style.theme.text_muted, text, 400));
}

// ---- ErrorBanner

ErrorBanner::ErrorBanner(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("error-banner"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 12, 24, 0);
  box_ = new QFrame(this);
  box_->setObjectName(QStringLiteral("error-box"));
  auto* row = new QHBoxLayout(box_);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  text_ = new QLabel(box_);
  text_->setObjectName(QStringLiteral("error-text"));
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  close_ = new IconButton("dismiss-error", icons::X(), Q(M().CommonClose()), 14, box_);
  row->addWidget(close_, 0, Qt::AlignVCenter);
  outer->addWidget(box_);
  connect(close_, &QAbstractButton::clicked, this, [this] {
    SetError("");
    if (dismissed_) dismissed_();
  });
  hide();
}

void ErrorBanner::SetError(const std::string& error) {
  // Every frame of a page sets its error again: the translation runs only
  // for a new one.
  std::string shown = error.empty() ? std::string() : error + '\0' + AppLocale();
  if (shown != shown_) {
    text_->setText(error.empty() ? QString() : Q(RuntimeText(error)));
    shown_ = std::move(shown);
  }
  error_ = error;
  setVisible(!error.empty());
}

void ErrorBanner::Restyle(const KitStyle& style) {
  style_ = style;
  const Color danger = style.theme.danger;
  box_->setStyleSheet(QStringLiteral("QFrame#error-box { background: %1; border: 1px solid %2; border-radius: 8px; }")
                          .arg(Css(WithAlpha(danger, 0.1)), Css(WithAlpha(danger, 0.2))));
  text_->setStyleSheet(LabelCss(danger, style.font(0.875), 400));
  close_->SetLabel(Q(M().CommonClose()));
  close_->Restyle(style);
}

// ---- StatusLabel

StatusLabel::StatusLabel(const QString& text, bool busy, Color color, QWidget* parent)
    : QWidget(parent), busy_(busy), color_(color) {
  setObjectName(QStringLiteral("status-label"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  Set(text, busy, color);
}

// The dot or the spinner, then the text in its own font and colour: rows
// and cards show many, so it is painted rather than made of widgets.
void StatusLabel::Set(const QString& text, bool busy, Color color) {
  // Rows show their status again on every bind: an unchanged one stays.
  if (set_ && busy == busy_ && color == color_ && text == text_) return;
  set_ = true;
  const bool spinner_changed = busy != busy_ || (busy && color != color_);
  busy_ = busy;
  color_ = color;
  if (text != text_) {
    text_ = text;
    text_width_ = static_cast<int>(std::ceil(TextAdvance(font_, text_)));
  }
  setAccessibleName(text);
  if (spinner_changed || (busy && !spinner_)) {
    delete spinner_;
    spinner_ = nullptr;
    if (busy) {
      spinner_ = new LoadingIndicator(11, color, this);
      PlaceSpinner();
      if (isVisible()) spinner_->show();
    }
  }
  updateGeometry();
  Restyle(style_);
}

void StatusLabel::Restyle(const KitStyle& style) {
  style_ = style;
  const QFont f = SizedFont(QFont(), style.font(0.75));
  if (f != font_) {
    font_ = f;
    text_width_ = static_cast<int>(std::ceil(TextAdvance(font_, text_)));
    updateGeometry();
  }
  if (spinner_) spinner_->Restyle(style);
  update();
}

int StatusLabel::TextLeft() const { return spinner_ ? spinner_->width() + 5 : 10; }

QSize StatusLabel::sizeHint() const {
  const int line = TextLineHeight(font_);
  return QSize(TextLeft() + text_width_, std::max(line, spinner_ ? spinner_->height() : 5));
}

void StatusLabel::PlaceSpinner() {
  if (spinner_) spinner_->move(0, (height() - spinner_->height()) / 2);
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceSpinner();
}

void StatusLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!busy_) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ToQColor(color_));
    p.drawRoundedRect(QRectF(0, (height() - 5) / 2.0, 5, 5), 3, 3);
  }
  if (text_.isEmpty()) return;
  const QRect box(TextLeft(), 0, std::max(0, width() - TextLeft()), height());
  p.setClipRect(box);
  PaintTextFromPicture(p, this, box, text_, font_, ToQColor(color_), Qt::AlignLeft | Qt::AlignVCenter);
}

// ---- Badge

Badge::Badge(const QString& text, Color color, bool pill, QWidget* parent)
    : QLabel(text, parent), color_(color), pill_(pill) {
  setObjectName(pill ? QStringLiteral("pill") : QStringLiteral("badge"));
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  Restyle(style_);
}

void Badge::SetColor(Color color) {
  color_ = color;
  Restyle(style_);
}

void Badge::Restyle(const KitStyle& style) {
  style_ = style;
  setStyleSheet(QStringLiteral("QLabel { padding: 2px 6px; border-radius: %1px; background: %2; border: 1px solid %3;"
                               " color: %4; font-size: %5px; }")
                    .arg(pill_ ? 999 : 5)
                    .arg(Css(WithAlpha(color_, 0.1)), Css(WithAlpha(color_, 0.25)), Css(color_))
                    .arg(std::max(1, static_cast<int>(std::lround(style.font(5.0 / 7.0))))));
}

// ---- SectionCard, SectionHeader

SectionCard::SectionCard(const std::string& key, QWidget* parent) : QFrame(parent) {
  setObjectName(QString::fromStdString(key));
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(18, 18, 18, 18);
  content_->setSpacing(12);
}

void SectionCard::Restyle(const KitStyle& style) {
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                    .arg(objectName(), Css(style.colors.elevated), Css(style.colors.card_border)));
}

SectionHeader::SectionHeader(const QString& title, const icons::LineIcon* icon, QWidget* parent)
    : QWidget(parent), icon_(icon) {
  setObjectName(QStringLiteral("section-header"));
  setFixedHeight(40);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 0, 20, 0);
  row->setSpacing(10);
  icon_label_ = new QLabel(this);
  icon_label_->setFixedSize(14, 14);
  icon_label_->setVisible(icon != nullptr);
  row->addWidget(icon_label_);
  title_ = SingleLine(this);
  title_->setText(title);
  row->addWidget(title_);
  row->addStretch(1);
}

void SectionHeader::SetTitle(const QString& title) { title_->setText(title); }

void SectionHeader::Restyle(const KitStyle& style) {
  if (icon_)
    icon_label_->setPixmap(icon_->Pixmap(QSize(14, 14), ToQColor(style.theme.text_muted), devicePixelRatioF()));
  title_->setStyleSheet(LabelCss(style.theme.text_muted, style.font(0.75), 600));
}

// ---- ShadedDialog

ShadedDialog::ShadedDialog(QWidget* window, const char* name, const QString& title, int width)
    : QObject(window), shade_(new ModalShade(window)), modal_(new FloatingModal(window)) {
  modal_->setObjectName(QString::fromLatin1(name));
  modal_->panel()->setAccessibleName(title);
  modal_->SetPanelWidth(width, 0.94);
  modal_->SetShade(shade_);
}

// The shade and the panel are the window's children: they go with the
// dialog, whose callbacks they hold.
ShadedDialog::~ShadedDialog() {
  delete modal_.data();
  delete shade_.data();
}

void ShadedDialog::Open() { modal_->Open(); }

// ---- ConfirmDialog

ConfirmDialog::ConfirmDialog(QWidget* window, DialogText title, DialogText message, DialogText confirm_label,
                             bool danger, std::function<void()> on_confirm)
    : ShadedDialog(window, "confirm-dialog", title(), 384) {
  QVBoxLayout* content = modal_->content();
  title_ = SingleLine(modal_->panel());
  title_->setObjectName(QStringLiteral("confirm-title"));
  content->addWidget(title_);
  message_ = new QLabel(modal_->panel());
  message_->setObjectName(QStringLiteral("confirm-message"));
  message_->setWordWrap(true);
  content->addWidget(message_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  cancel_ = new Button("confirm-cancel", QString(), nullptr, kButtonSecondary, modal_->panel());
  ok_ = new Button("confirm-ok", QString(), nullptr, danger ? kButtonDanger : kButtonPrimary, modal_->panel());
  AddEqualButtons(buttons, {cancel_, ok_});
  content->addLayout(buttons);
  Relabel(modal_,
          [this, title = std::move(title), message = std::move(message), confirm_label = std::move(confirm_label)] {
            title_->setText(title());
            modal_->panel()->setAccessibleName(title_->text());
            message_->setText(message());
            message_->setVisible(!message_->text().isEmpty());
            cancel_->SetLabel(Q(M().CommonCancel()));
            ok_->SetLabel(confirm_label());
          });
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { modal_->Close(); });
  QObject::connect(ok_, &QAbstractButton::clicked, this, [this, on_confirm = std::move(on_confirm)] {
    modal_->Close();
    if (on_confirm) on_confirm();
  });
  Restyle(KitStyle{});
}

void ConfirmDialog::Restyle(const KitStyle& style) {
  const ThemeRecord& t = style.theme;
  modal_->Restyle(style);
  modal_->content()->setSpacing(0);
  modal_->content()->setContentsMargins(24, 24, 24, 24);
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(Css(style.colors.elevated), Css(style.colors.control_border)));
  title_->setStyleSheet(LabelCss(t.text, t.font_size > 0 ? t.font_size : 13, 600) +
                        QStringLiteral("margin-bottom: 8px;"));
  message_->setStyleSheet(LabelCss(WithAlpha(t.text, 0.5), style.font(0.875), 400) +
                          QStringLiteral("margin-bottom: 24px;"));
  cancel_->Restyle(style);
  ok_->Restyle(style);
  for (Button* b : {cancel_, ok_}) {
    b->setMinimumSize(0, 36);
    b->setMaximumSize(QWIDGETSIZE_MAX, 36);
  }
}

// ---- DeleteConfirmDialog

DeleteConfirmDialog::DeleteConfirmDialog(QWidget* window, DialogText title, DialogText message,
                                         DialogText confirm_label, bool equal_width, int width,
                                         std::function<void()> on_confirm)
    : ShadedDialog(window, "delete-confirm", title(), width),
      title_text_(std::move(title)),
      message_text_(std::move(message)),
      radius_(equal_width ? 12 : (width == 460 ? 16 : 12)),
      width_(width) {
  QVBoxLayout* content = modal_->content();
  content->setSpacing(equal_width ? 8 : 12);
  title_ = SingleLine(modal_->panel());
  content->addWidget(title_);
  message_ = new QLabel(modal_->panel());
  message_->setObjectName(QStringLiteral("delete-message"));
  message_->setWordWrap(true);
  content->addWidget(message_);
  content->addSpacing(equal_width ? 16 : 12);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(equal_width ? 12 : 8);
  if (!equal_width) buttons->addStretch(1);
  cancel_ = new Button("cancel", QString(), nullptr, kButtonSecondary, modal_->panel());
  confirm_ = new Button("confirm", QString(), nullptr, kButtonDanger, modal_->panel());
  Relabel(modal_, [this, confirm_label = std::move(confirm_label)] {
    ShowTitle();
    message_->setText(message_text_());
    cancel_->SetLabel(Q(M().CommonCancel()));
    confirm_->SetLabel(confirm_label());
  });
  if (equal_width) {
    AddEqualButtons(buttons, {cancel_, confirm_});
  } else {
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);
  }
  content->addLayout(buttons);
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { modal_->Close(); });
  QObject::connect(confirm_, &QAbstractButton::clicked, this, [this, on_confirm = std::move(on_confirm)] {
    modal_->Close();
    if (on_confirm) on_confirm();
  });
  // A running deletion cannot be dismissed.
  modal_->OnDismiss([this] { return !busy_; });
  Restyle(KitStyle{});
}

void DeleteConfirmDialog::SetBusy(bool busy) {
  busy_ = busy;
  for (Button* b : {cancel_, confirm_}) b->SetDisabled(busy);
}

void DeleteConfirmDialog::SetTitle(const QString& title) {
  title_text_ = DialogText(title);
  ShowTitle();
}

void DeleteConfirmDialog::ShowTitle() {
  const QString title = title_text_();
  if (title_->text() != title) title_->setText(title);
  // A dialog without a title of its own is named by its caller.
  if (!title.isEmpty()) modal_->panel()->setAccessibleName(title);
}

void DeleteConfirmDialog::SetMessage(const QString& message) {
  message_text_ = DialogText(message);
  if (message_->text() != message) message_->setText(message);
}

void DeleteConfirmDialog::Restyle(const KitStyle& style) {
  const ThemeRecord& t = style.theme;
  modal_->Restyle(style);
  modal_->content()->setContentsMargins(24, 24, 24, 24);
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: %3px; }")
          .arg(Css(style.colors.elevated), Css(style.colors.control_border))
          .arg(radius_));
  title_->setStyleSheet(LabelCss(t.text, 14, 600));
  message_->setStyleSheet(LabelCss(t.text_muted, 12.25, 400));
  for (Button* b : {cancel_, confirm_}) {
    b->Restyle(style);
    b->setFixedHeight(36);
  }
  SetBusy(busy_);
}

// ---- PaginationBar

PaginationBar::PaginationBar(Kind kind, const std::string& key, bool with_size, QWidget* parent)
    : QFrame(parent), kind_(kind), with_size_(with_size || kind == Kind::kPage) {
  setObjectName(QString::fromStdString(key));
  setFixedHeight(52);
  const locales::Messages m = M();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(24, 0, 24, 0);
  row->setSpacing(kind == Kind::kPage ? 16 : 12);
  auto* left = new QHBoxLayout;
  left->setSpacing(12);
  range_ = new NumericText(11.5, this);
  range_->setObjectName(QStringLiteral("page-range"));
  left->addWidget(range_);
  if (with_size_) {
    std::vector<SelectOption> options;
    for (int size : kPageSizes) options.push_back(SelectOption{size, Q(m.ProfilesPerPage(size))});
    size_ = new Select(kind == Kind::kPage ? Select::Kind::kPage : Select::Kind::kApp, "page-size", std::move(options),
                       Q(m.ProfilesPageSize()), true, this);
    size_->setFixedWidth(kind == Kind::kPage ? 110 : 120);
    size_->OnChanged([this](const QVariant& v) {
      page_size_ = v.toInt();
      Apply();
      if (changed_) changed_(view_.page, page_size_);
    });
    left->addWidget(size_);
  }
  row->addLayout(left);
  row->addStretch(1);
  auto* right = new QHBoxLayout;
  right->setSpacing(kind == Kind::kPage ? 6 : 8);
  previous_ = new IconButton("previous", icons::ChevronLeft(), Q(m.PaginationPreviousPage()), 15, this);
  indicator_ = new NumericText(12, this);
  indicator_->setObjectName(QStringLiteral("page-indicator"));
  if (kind == Kind::kPage) indicator_->setMinimumWidth(50);
  next_ = new IconButton("next", icons::ChevronRight(), Q(m.PaginationNextPage()), 15, this);
  right->addWidget(previous_);
  right->addWidget(indicator_);
  right->addWidget(next_);
  row->addLayout(right);
  Relabel(this, [this] {
    const locales::Messages m = M();
    if (size_) {
      std::vector<SelectOption> options;
      for (int size : kPageSizes) options.push_back(SelectOption{size, Q(m.ProfilesPerPage(size))});
      size_->SetOptions(std::move(options));
      size_->SetValue(size_->value());
      size_->setAccessibleName(Q(m.ProfilesPageSize()));
    }
    previous_->SetLabel(Q(m.PaginationPreviousPage()));
    next_->SetLabel(Q(m.PaginationNextPage()));
  });
  connect(previous_, &QAbstractButton::clicked, this, [this] {
    if (view_.page < 2) return;
    --view_.page;
    Apply();
    if (changed_) changed_(view_.page, page_size_);
  });
  connect(next_, &QAbstractButton::clicked, this, [this] {
    if (view_.page >= view_.pages) return;
    ++view_.page;
    Apply();
    if (changed_) changed_(view_.page, page_size_);
  });
  Apply();
}

void PaginationBar::Set(int page, int pages, std::int64_t total, int page_size) {
  view_.page = page;
  pages_ = pages;
  total_ = total;
  page_size_ = page_size;
  Apply();
}

void PaginationBar::Apply() {
  view_ = Paginate(view_.page, pages_, total_, with_size_ ? page_size_ : 0);
  const locales::Messages m = M();
  range_->SetText(Q(PaginationRangeText(view_)));
  indicator_->SetText(Q(m.PaginationPageIndicator(view_.page, view_.pages)));
  if (size_) size_->SetValue(page_size_);
  previous_->SetDisabled(!view_.previous_enabled);
  next_->SetDisabled(!view_.next_enabled);
}

void PaginationBar::Restyle(const KitStyle& style) {
  setStyleSheet(QStringLiteral("QFrame#%1 { border-top: 1px solid %2; }").arg(objectName(), Css(style.theme.border)));
  const double text_size = kind_ == Kind::kPage ? 11.5 : style.font(23.0 / 28.0);
  range_->SetFontSize(text_size);
  indicator_->SetFontSize(kind_ == Kind::kPage ? 12 : text_size);
  range_->SetColor(style.theme.text_muted);
  indicator_->SetColor(style.theme.text_muted);
  range_->Restyle(style);
  indicator_->Restyle(style);
  // The texts in the interface language of this frame.
  const locales::Messages m = M();
  if (size_) {
    std::vector<SelectOption> options;
    for (int size : kPageSizes) options.push_back(SelectOption{size, Q(m.ProfilesPerPage(size))});
    size_->SetOptions(std::move(options));
    size_->setAccessibleName(Q(m.ProfilesPageSize()));
    size_->Restyle(style);
  }
  previous_->SetLabel(Q(m.PaginationPreviousPage()));
  next_->SetLabel(Q(m.PaginationNextPage()));
  Apply();
  previous_->Restyle(style);
  next_->Restyle(style);
}

}  // namespace wrenmoor::gui
