#include "gui/kernels/kernels_views.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "base/sprintf.h"
#include "gui/kernels/kernels_view_kit.h"
#include "gui/kit/furniture.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/kit/tags.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace kn = kernels;
using namespace kernelviews;

// A wrapping row of cards: each line takes the cards that fit at their
// basis width, which then share the line's width; a card alone on a line
// narrower than its basis shrinks down to its minimum width.
class WrapLayout : public QLayout {
 public:
  WrapLayout(QWidget* parent, int gap, int basis) : QLayout(parent), gap_(gap), basis_(basis) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~WrapLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override {
    return i >= 0 && i < count() ? items_[static_cast<std::size_t>(i)] : nullptr;
  }
  QLayoutItem* takeAt(int i) override {
    if (i < 0 || i >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(i)];
    items_.erase(items_.begin() + i);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return Place(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    int width = 0;
    for (QLayoutItem* item : items_) width = std::max(width, item->minimumSize().width());
    return QSize(width, heightForWidth(std::max(width, basis_)));
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    Place(rect, true);
  }

 private:
  // Lays the items out in `rect` (when `apply`); the height they take.
  int Place(const QRect& rect, bool apply) const {
    int y = rect.y();
    std::size_t first = 0;
    while (first < items_.size()) {
      std::size_t end = first + 1;
      int used = basis_;
      while (end < items_.size() && used + gap_ + basis_ <= rect.width()) {
        used += gap_ + basis_;
        ++end;
      }
      const int n = static_cast<int>(end - first);
      const int each = std::max(0, (rect.width() - gap_ * (n - 1)) / n);
      int line = 0;
      for (std::size_t i = first; i < end; ++i) {
        QLayoutItem* item = items_[i];
        const int w = std::max(each, item->minimumSize().width());
        line = std::max(line, item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height());
      }
      if (apply) {
        int x = rect.x();
        for (std::size_t i = first; i < end; ++i) {
          const int w = std::max(each, items_[i]->minimumSize().width());
          items_[i]->setGeometry(QRect(x, y, w, line));
          x += w + gap_;
        }
      }
      y += line + gap_;
      first = end;
    }
    return first == 0 ? 0 : y - gap_ - rect.y();
  }

  std::vector<QLayoutItem*> items_;
  int gap_;
  int basis_;
};

QLabel* Pill(QWidget* parent, const std::string& text, Color ink, Color fill, const char* key) {
  auto* pill = new QLabel(Q(text), parent);
  pill->setObjectName(key);
  pill->setStyleSheet(
      QStringLiteral("color: %1; background: %2; border-radius: 8px; padding: 2px 6px; font-size: 11px;")
          .arg(Css(ink), Css(fill)));
  return pill;
}

// The Chromium brand image of an update card, 20 px.
QLabel* BrandImage(QWidget* parent, Color ink) {
  constexpr int kSize = 20;
  auto* image = new QLabel(parent);
  image->setObjectName("brand");
  image->setFixedSize(kSize, kSize);
  const qreal ratio = parent->devicePixelRatioF();
  QPixmap pixmap(QSize(kSize, kSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  PaintChromiumIcon(painter, QRectF(0, 0, kSize, kSize), ink);
  painter.end();
  image->setPixmap(pixmap);
  return image;
}

Color ExtractColor(const ThemeRecord& t) { return t.dark ? Hex("#b59aff") : Hex("#8056cf"); }

Color ToneColor(const ThemeRecord& t, kn::BarTone tone) {
  switch (tone) {
    case kn::BarTone::kExtract:
      return ExtractColor(t);
    case kn::BarTone::kSuccess:
      return t.success;
    case kn::BarTone::kDanger:
      return t.danger;
    case kn::BarTone::kMuted:
      return WithAlpha(t.text_muted, 0.5);
    case kn::BarTone::kAccent:
      break;
  }
  return t.accent;
}

QWidget* Footer(QWidget* parent) {
  auto* footer = new QWidget(parent);
  footer->setObjectName("footer");
  auto* h = HBox(footer, 8, 20, 12);
  h->addStretch(1);
  return footer;
}

}  // namespace

KernelBar::KernelBar(double progress, Color color, int height, QWidget* parent)
    : QWidget(parent), progress_(progress), color_(color) {
  setFixedHeight(height);
  setMinimumWidth(20);
  setAccessibleName(QStringLiteral("progress"));
  if (progress_ < 0) {
    sweep_ = new QTimer(this);
    sweep_->setInterval(16);
    connect(sweep_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    sweep_->start();
  }
}

void KernelBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect());
  const double radius = track.height() / 2;
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  p.fillPath(clip, ToQColor(track_));
  p.setClipPath(clip);
  if (progress_ >= 0) {
    QRectF fill = track;
    fill.setWidth(track.width() * std::min(progress_, 1.0));
    QPainterPath path;
    path.addRoundedRect(fill, radius, radius);
    p.fillPath(path, ToQColor(color_));
    return;
  }
  const auto ms = QTime::currentTime().msecsSinceStartOfDay();
  const double f = static_cast<double>(ms % 1400) / 1400.0;
  const double w = track.width();
  QRectF segment(track.left() - 0.3 * w + f * 1.3 * w, track.top(), 0.3 * w, track.height());
  QPainterPath path;
  path.addRoundedRect(segment, radius, radius);
  p.fillPath(path, ToQColor(color_));
}

int KernelActionWidth(const ThemeRecord& theme) {
  auto w = [&](const std::string& label) { return TextMinWidth(theme, label, 400, 12); };
  const double both = (w(locales::KernelsUpdate()) + 38) + 6 + (w(locales::KernelUninstallAction()) + 38) + 2;
  const double install = w(locales::SettingsInstall()) + 38 + 2;
  return static_cast<int>(std::ceil(std::max({210.0, both, install})));
}

// ---- confirmation ----

KernelConfirmDialog::KernelConfirmDialog(KernelsHost* host, QWidget* parent)
    : PageDialog(host, "kernel-confirm", 520, parent) {}

void KernelConfirmDialog::reject() {
  host_->confirm().open = false;
  Close();
  host_->Changed();
}

void KernelConfirmDialog::Refresh(const KitStyle& style) {
  kn::KernelConfirm& c = host_->confirm();
  if (!Follow(c.open, style)) return;
  const ThemeRecord& t = style.theme;
  setAccessibleName(Q(c.Title()));
  setWindowTitle(Q(c.Title()));
  // Built again only when what it says changes, as the uninstall dialog.
  const std::vector<kn::InfoCell> info = c.Cells();
  const std::vector<std::string> lines = c.NoteLines(host_->env().Language());
  const bool enabled = c.Enabled(host_->install());
  std::string shown = AppLocale() + "|" + c.Title() + "|" + c.Description() + "|" + c.ConfirmLabel() + "|" +
                      c.NotesTitle() + (enabled ? "|1" : "|0");
  for (const kn::InfoCell& cell : info) shown += "|" + cell.label + " " + cell.value + (cell.warning ? " !" : "");
  for (const std::string& line : lines) shown += "|" + line;
  if (Unchanged(std::move(shown), style)) return;
  QVBoxLayout* column = Rebuild();
  auto* body = new QWidget(content_);
  auto* v = VBox(body, 0, 20, 16);
  v->addWidget(Text(body, c.Title(), 16, t.text, 600, "title"));
  auto* description = Text(body, c.Description(), 12, t.text_muted, 400, "description");
  description->setWordWrap(true);
  v->addSpacing(8);
  v->addWidget(description);
  auto* strip = new QWidget(body);
  strip->setObjectName("kernel-info");
  strip->setStyleSheet(QStringLiteral("QWidget#kernel-info { background: %1; border-radius: 8px; }")
                           .arg(Css(t.dark ? t.background : style.colors.control_muted)));
  auto* cells = HBox(strip, 0, 0, 8);
  bool first = true;
  for (const kn::InfoCell& cell : info) {
    auto* box = new QWidget(strip);
    box->setObjectName(Q(cell.label));
    auto* cv = VBox(box, 2, 12, 0);
    cv->addWidget(Text(box, cell.label, 11, t.text_muted));
    auto* value = Text(box, cell.value, 13, cell.warning ? t.warning : t.text, 400, "value");
    value->setToolTip(Q(cell.value));
    cv->addWidget(value);
    if (!first) box->setStyleSheet(QStringLiteral("border-left: 1px solid %1;").arg(Css(t.border)));
    first = false;
    cells->addWidget(box, 1);
  }
  v->addSpacing(12);
  v->addWidget(strip);
  if (!lines.empty()) {
    auto* notes = new QWidget(body);
    notes->setObjectName("notes");
    auto* nv = VBox(notes, 4, 0, 10);
    nv->addWidget(Text(notes, c.NotesTitle(), 11, t.text_muted));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto* line = Text(notes, (lines.size() > 1 ? "• " : "") + lines[i], 12, WithAlpha(t.text, 0.8));
      line->setObjectName(QString::number(i));
      line->setWordWrap(true);
      line->setTextInteractionFlags(Qt::TextSelectableByMouse);
      nv->addWidget(line);
    }
    v->addSpacing(12);
    v->addWidget(notes);
  }
  if (!enabled) {
    auto* unavailable = Text(body, locales::KernelsVersionUnavailable(), 12, t.danger, 400, "unavailable");
    unavailable->setWordWrap(true);
    v->addSpacing(12);
    v->addWidget(unavailable);
  }
  column->addWidget(body);
  QWidget* footer = Footer(content_);
  auto* cancel = Keyed("cancel", locales::CommonCancel(), nullptr, 2, footer);
  connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
  auto* confirm = Keyed("confirm", c.ConfirmLabel(), &icons::Download(), 1, footer);
  confirm->SetDisabled(!enabled);
  connect(confirm, &QAbstractButton::clicked, this, [this] {
    kn::KernelConfirm& model = host_->confirm();
    if (!model.Enabled(host_->install())) return;
    model.Confirm();
    host_->Changed();
  });
  footer->layout()->addWidget(cancel);
  footer->layout()->addWidget(confirm);
  column->addWidget(footer);
  RestyleAll(content_, style);
}

// ---- progress ----

KernelInstallDialog::KernelInstallDialog(KernelsHost* host, QWidget* parent)
    : PageDialog(host, "kernel-install", 460, parent) {}

void KernelInstallDialog::reject() {
  host_->install().open = false;
  Close();
  host_->Changed();
}

void KernelInstallDialog::Refresh(const KitStyle& style) {
  kn::KernelInstall& job = host_->install();
  if (!Follow(job.open, style)) return;
  const ThemeRecord& t = style.theme;
  const kn::InstallDialog d = job.Dialog();
  setWindowTitle(Q(d.title));
  QVBoxLayout* column = Rebuild();
  auto* header = new QWidget(content_);
  auto* h = HBox(header, 8, 20, 16);
  auto* titles = new QVBoxLayout();
  titles->addWidget(Text(header, d.title, 16, t.text, 600, "title"));
  titles->addWidget(Text(header, d.subtitle, 12, t.text_muted, 400, "subtitle"));
  h->addLayout(titles, 1);
  auto* close_icon = new IconButton("progress-close", icons::X(), Q(locales::CommonClose()), 14, header);
  close_icon->setObjectName("progress-close");
  connect(close_icon, &QAbstractButton::clicked, this, [this] { reject(); });
  h->addWidget(close_icon, 0, Qt::AlignTop);
  column->addWidget(header);
  auto* body = new QWidget(content_);
  auto* v = VBox(body, 12, 20, 8);
  for (const auto* row : {&d.download, &d.extract}) {
    auto* line = new QWidget(body);
    line->setObjectName(row == &d.download ? "download" : "extract");
    auto* lh = HBox(line, 8);
    auto* label = Text(line, row->label, 12, t.text_muted);
    label->setFixedWidth(56);
    lh->addWidget(label, 0, Qt::AlignTop);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(6);
    auto* bar = new KernelBar(row->bar, ToneColor(t, row->tone), 6, line);
    bar->setObjectName("bar");
    bar->SetTrack(t.border);
    stack->addWidget(bar);
    auto* texts = new QHBoxLayout();
    texts->addWidget(Text(line, row->left, 11.5, t.text_muted, 400, "left"));
    texts->addStretch(1);
    texts->addWidget(Text(line, row->right, 11.5, t.text_muted, 400, "right"));
    stack->addLayout(texts);
    lh->addLayout(stack, 1);
    v->addWidget(line);
  }
  if (!d.retrying.empty()) v->addWidget(Text(body, d.retrying, 12, t.text_muted, 400, "retrying"));
  if (!d.failure.empty()) {
    auto* failure = Text(body, d.failure, 12, t.danger, 400, "failure");
    failure->setWordWrap(true);
    failure->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(failure);
  }
  column->addWidget(body);
  QWidget* footer = Footer(content_);
  if (d.retry) {
    auto* retry = Keyed("retry", locales::KernelsRetry(), nullptr, 2, footer);
    connect(retry, &QAbstractButton::clicked, this, [this] {
      kn::KernelInstall& j = host_->install();
      j.Start(j.version, j.update, true);
      host_->Changed();
    });
    footer->layout()->addWidget(retry);
  }
  auto* close = Keyed("close", d.close_label, nullptr, d.close_primary ? 1 : 2, footer);
  connect(close, &QAbstractButton::clicked, this, [this] { reject(); });
  footer->layout()->addWidget(close);
  column->addWidget(footer);
  RestyleAll(content_, style);
}

// ---- uninstall ----

KernelUninstallDialog::KernelUninstallDialog(KernelsHost* host, QWidget* parent)
    : PageDialog(host, "kernel-uninstall", 520, parent) {}

void KernelUninstallDialog::reject() {
  kn::KernelsSection& s = host_->section();
  if (s.uninstalling) return;  // Escape does nothing while removing
  s.CloseUninstall();
  Close();
  host_->Changed();
}

void KernelUninstallDialog::Refresh(const KitStyle& style) {
  kn::KernelsSection& s = host_->section();
  if (!Follow(s.uninstall_open, style)) return;
  const ThemeRecord& t = style.theme;
  const double font = style.font(0.75);
  const std::string title = locales::KernelUninstallTitle(s.uninstall_version);
  setWindowTitle(Q(title));
  setAccessibleName(Q(title));
  // Built again only when what it says changes: a refresh of the page
  // keeps its focus and its scroll position.
  std::string shown = AppLocale() + "|" + title + "|" + s.uninstall_error + "|";
  for (const bool b : {s.uninstall_checking, s.uninstalling, s.usage_changed, s.RecheckShown(), s.RemoveEnabled(),
                       s.uninstall_usage.has_value()}) {
    shown += b ? '1' : '0';
  }
  if (s.uninstall_usage) {
    for (const auto& p : s.uninstall_usage->profiles) {
      shown += "|" + p.id + " " + std::to_string(p.display_id) + " " + p.name + (p.running ? " running" : "");
    }
  }
  if (Unchanged(std::move(shown), style)) return;
  QVBoxLayout* column = Rebuild();
  auto* header = new QWidget(content_);
  auto* hv = VBox(header, 8, 20, 16);
  hv->addWidget(Text(header, title, style.font(0.875), t.text, 600, "title"));
  auto* description = Text(header, locales::KernelUninstallDescription(), font, t.text_muted, 400, "description");
  description->setWordWrap(true);
  hv->addWidget(description);
  column->addWidget(header);

  auto* scroll = new QScrollArea(content_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setObjectName("body");
  auto* v = VBox(body, 12, 20, 16);
  const bool running = s.HasRunningProfiles();
  if (s.uninstall_checking) {
    v->addWidget(new StatusLabel(Q(locales::KernelUninstallChecking()), true, t.text_muted, body));
  } else if (s.uninstall_usage) {
    const auto& profiles = s.uninstall_usage->profiles;
    if (s.usage_changed) {
      auto* changed = Text(body, locales::KernelUninstallUsageChanged(), font, t.warning, 400, "usage-changed");
      changed->setWordWrap(true);
      v->addWidget(changed);
    }
    auto* summary = Text(body,
                         profiles.empty() ? locales::KernelUninstallUnused()
                                          : locales::KernelUninstallInUse(static_cast<std::int64_t>(profiles.size())),
                         font, t.text_muted, 400, "usage");
    summary->setWordWrap(true);
    v->addWidget(summary);
    if (!profiles.empty()) {
      // A list that scrolls past 224 px: its rows keep their own height
      // however many profiles use the version.
      auto* list = new QScrollArea(body);
      list->setObjectName("profiles");
      list->setAccessibleName(Q(locales::KernelUninstallProfiles()));
      list->setWidgetResizable(true);
      list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      list->setStyleSheet(
          QStringLiteral("QScrollArea#profiles { border: 1px solid %1; border-radius: 8px; background: transparent; }")
              .arg(Css(t.border)));
      auto* rows = new QWidget(list);
      rows->setObjectName("profile-rows");
      auto* lv = VBox(rows, 0);
      lv->setSizeConstraint(QLayout::SetMinAndMaxSize);
      // The numbers take one width, so that every name starts at the same
      // place, rows without a number too.
      std::vector<QLabel*> numbers;
      for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto& p = profiles[i];
        if (i > 0) {
          auto* rule = new QFrame(rows);
          rule->setFixedHeight(1);
          rule->setStyleSheet(QStringLiteral("background: %1;").arg(Css(t.border)));
          lv->addWidget(rule);
        }
        auto* row = new QWidget(rows);
        row->setObjectName(Q(p.id));
        auto* rh = HBox(row, 8, 12, 8);
        numbers.push_back(
            Text(row, p.display_id > 0 ? base::Sprintf("#%d", p.display_id) : std::string(), font, t.text_muted));
        rh->addWidget(numbers.back());
        rh->addWidget(Text(row, p.name, font, t.text, 400, "name"), 1);
        if (p.running) rh->addWidget(Text(row, locales::KernelUninstallRunning(), font, t.warning, 400, "running"));
        lv->addWidget(row);
      }
      int number_width = 0;
      for (QLabel* number : numbers) number_width = std::max(number_width, number->sizeHint().width());
      for (QLabel* number : numbers) {
        number->setFixedWidth(number_width);
        number->setVisible(number_width > 0);
      }
      list->setWidget(rows);
      list->setFixedHeight(std::min(224, rows->sizeHint().height() + 2));
      v->addWidget(list);
    }
    if (running) {
      auto* stop = Text(body, locales::KernelUninstallStopRunning(), font, t.warning, 400, "stop-running");
      stop->setWordWrap(true);
      v->addWidget(stop);
    }
  }
  if (!s.uninstall_error.empty()) {
    auto* error = Text(body, s.uninstall_error, font, t.danger, 400, "error");
    error->setWordWrap(true);
    error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error->setAccessibleDescription(Q(s.uninstall_error));
    v->addWidget(error);
  }
  v->addStretch(1);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  QWidget* footer = Footer(content_);
  auto* cancel = Keyed("cancel", locales::CommonCancel(), nullptr, 2, footer);
  cancel->SetDisabled(s.uninstalling);
  connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
  footer->layout()->addWidget(cancel);
  if (s.RecheckShown()) {
    auto* recheck = Keyed("recheck", locales::KernelUninstallRecheck(), nullptr, 2, footer);
    recheck->SetDisabled(s.uninstall_checking || s.uninstalling);
    connect(recheck, &QAbstractButton::clicked, this, [this] {
      kn::KernelsSection& section = host_->section();
      section.CheckUninstall(section.uninstall_version);
      host_->Changed();
    });
    footer->layout()->addWidget(recheck);
  }
  auto* remove =
      Keyed("remove", s.uninstalling ? locales::KernelUninstallRemoving() : locales::KernelUninstallConfirm(), nullptr,
            4, footer);
  remove->SetBusy(s.uninstalling);
  remove->SetDisabled(!s.RemoveEnabled());
  connect(remove, &QAbstractButton::clicked, this, [this] {
    host_->section().ConfirmUninstall();
    host_->Changed();
  });
  footer->layout()->addWidget(remove);
  column->addWidget(footer);
  RestyleAll(content_, style);
}

// ---- page ----

KernelsPageView::KernelsPageView(KernelsHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName("kernels-page");
  // The window may be narrower than the page's content.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  column_ = VBox(this, 0);
  auto* toolbar = new QWidget(this);
  toolbar->setObjectName("toolbar");
  auto* h = HBox(toolbar, 12, 24, 16);
  title_ = new QLabel(toolbar);
  title_->setObjectName("title");
  h->addWidget(title_);
  platform_ = new QLabel(toolbar);
  platform_->setObjectName("platform");
  h->addWidget(platform_);
  h->addStretch(1);
  open_directory_ = Keyed("open-directory", locales::KernelsOpenInstallPath(), &icons::Folder(), 0, toolbar);
  connect(open_directory_, &QAbstractButton::clicked, this, [this] {
    host_->section().OpenDirectory();
    Refresh();
  });
  h->addWidget(open_directory_);
  refresh_ = Keyed("refresh", locales::CommonRefresh(), &icons::RefreshCw(), 0, toolbar);
  Relabel(open_directory_, [b = open_directory_] { b->SetLabel(Q(locales::KernelsOpenInstallPath())); });
  Relabel(refresh_, [b = refresh_] { b->SetLabel(Q(locales::CommonRefresh())); });
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    host_->section().RefreshAll();
    Refresh();
  });
  h->addWidget(refresh_);
  column_->addWidget(toolbar);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("kernels-scroll");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  column_->addWidget(scroll_, 1);
  confirm_ = new KernelConfirmDialog(host_, this);
  progress_ = new KernelInstallDialog(host_, this);
  uninstall_ = new KernelUninstallDialog(host_, this);
}

UpdatesScroll::UpdatesScroll(std::function<int()> cap, QWidget* parent) : QScrollArea(parent), cap_(std::move(cap)) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void UpdatesScroll::Fit() {
  QWidget* content = widget();
  if (!content || !content->layout()) return;
  const int cards = content->layout()->totalHeightForWidth(std::max(1, viewport()->width()));
  const int height = std::max(0, std::min(cards, cap_()));
  if (this->height() != height || maximumHeight() != height) setFixedHeight(height);
}

void UpdatesScroll::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  Fit();
}

void KernelsPageView::Restyle(const KitStyle& style) {
  style_ = style;
  if (built_ && built_revision_ == host_->revision() && built_style_ == style_ && built_locale_ == AppLocale()) {
    ShowDialogs();
    return;
  }
  Refresh();
}

void KernelsPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (updates_) updates_->Fit();
}

void KernelsPageView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  kn::KernelsSection& s = host_->section();
  s.Shown();
  const ThemeRecord& t = style_.theme;
  const kn::KernelLists lists = s.Lists();
  title_->setText(Q(locales::KernelsTitle()));
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 18px; font-weight: 600;").arg(Css(t.text)));
  const std::string platform = s.PlatformLabel();
  platform_->setText(Q(platform));
  platform_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(Css(t.text_muted)));
  platform_->setVisible(!platform.empty());
  open_directory_->setVisible(!s.roots.empty());
  open_directory_->SetBusy(s.opening_directory);
  open_directory_->SetDisabled(s.opening_directory);
  refresh_->SetBusy(lists.busy);
  refresh_->SetDisabled(s.uninstalling);
  body_ = BuildBody();
  ReplaceScrolled(scroll_, body_);
  RestyleAll(this, style_);
  if (updates_) updates_->Fit();
  ShowDialogs();
  built_ = true;
  built_revision_ = host_->revision();
  built_style_ = style_;
  built_locale_ = AppLocale();
  refreshing_ = false;
}

void KernelsPageView::RefreshDialogs(const KitStyle& style) {
  style_ = style;
  ShowDialogs();
}

void KernelsPageView::ShowDialogs() {
  confirm_->Refresh(style_);
  progress_->Refresh(style_);
  uninstall_->Refresh(style_);
}

QWidget* KernelsPageView::BuildBody() {
  kn::KernelsSection& s = host_->section();
  const ThemeRecord& t = style_.theme;
  const kn::KernelLists lists = s.Lists();
  auto* body = new QWidget();
  body->setObjectName("kernels-body");
  auto* v = VBox(body, 0, 16, 16);

  auto error_row = [&](const std::string& text, std::function<void()> retry) {
    auto* row = new QWidget(body);
    row->setObjectName(Q(text));
    auto* h = HBox(row, 8);
    h->addWidget(Text(row, text, style_.font(0.75), t.danger, 400, "text"), 1);
    auto* button = Keyed("retry", locales::KernelsRetry(), nullptr, 5, row);
    connect(button, &QAbstractButton::clicked, this, [this, retry] {
      retry();
      Refresh();
    });
    h->addWidget(button);
    v->addWidget(row);
  };
  if (!s.installed_error.empty()) {
    error_row(locales::KernelsInstalledError() + " " + s.installed_error, [&s] { s.RefreshInstalled(); });
  }
  if (!s.catalog_error.empty()) {
    error_row(locales::KernelsCatalogError() + " " + s.catalog_error, [&s] { s.RefreshCatalog(); });
  }
  if (!s.installed_error.empty() || !s.catalog_error.empty()) v->addSpacing(16);

  auto section_header = [&](const std::string& title, std::size_t count) {
    auto* row = new QWidget(body);
    row->setObjectName(Q(title));
    auto* h = HBox(row, 8);
    h->addWidget(Text(row, title, 13, t.text, 600, "title"));
    h->addWidget(
        Text(row, locales::KernelsVersionCount(static_cast<std::int64_t>(count)), 12, t.text_muted, 400, "count"));
    h->addStretch(1);
    v->addWidget(row);
    v->addSpacing(10);
  };
  updates_ = nullptr;
  if (!lists.updates.empty()) {
    section_header(locales::KernelsUpdatesSection(), lists.updates.size());
    updates_ = new UpdatesScroll([this] { return height() / 2; }, body);
    updates_->setObjectName("updates-scroll");
    auto* grid = new QWidget();
    grid->setObjectName("updates-grid");
    auto* g = new WrapLayout(grid, 12, 360);
    for (const std::string& version : lists.updates) g->addWidget(BuildCard(s.Row(version, lists)));
    updates_->setWidget(grid);
    v->addWidget(updates_);
    v->addSpacing(18);
  }
  auto* versions = new QWidget(body);
  versions->setObjectName("versions");
  v->addWidget(versions, 1);
  auto* vv = VBox(versions, 0);
  {
    auto* row = new QWidget(versions);
    row->setObjectName(Q(locales::KernelsAllSection()));
    auto* h = HBox(row, 8);
    h->addWidget(Text(row, locales::KernelsAllSection(), 13, t.text, 600, "title"));
    h->addWidget(Text(row, locales::KernelsVersionCount(static_cast<std::int64_t>(lists.all.size())), 12, t.text_muted,
                      400, "count"));
    h->addStretch(1);
    vv->addWidget(row);
    vv->addSpacing(10);
  }
  if (!lists.all.empty()) {
    auto* list = new QFrame(versions);
    list->setObjectName("versions-list");
    list->setStyleSheet(
        QStringLiteral("QFrame#versions-list { border: 1px solid %1; border-radius: 12px; background: %2; }")
            .arg(Css(t.border), Css(style_.colors.elevated)));
    auto* lv = VBox(list, 0);
    auto* header = new QWidget(list);
    header->setObjectName("list-header");
    header->setAttribute(Qt::WA_StyledBackground);
    header->setStyleSheet(QStringLiteral("QWidget#list-header { background: %1; border-bottom: 1px solid %2; }")
                              .arg(Css(t.dark ? t.background : style_.colors.control_muted), Css(t.border)));
    auto* hh = HBox(header, 12, 16, 9);
    hh->addWidget(Text(header, locales::KernelsColVersion(), 11, t.text_muted), 1);
    // Each heading named and placed as its rows' cells.
    for (auto [label, width, key] : {std::tuple{locales::KernelsBrowserVersion(), 140, "browser-version"},
                                     {locales::KernelsReleaseDate(), 96, "release-date"},
                                     {locales::KernelsSize(), 80, "size"},
                                     {locales::KernelsInUse(), 64, "in-use"}}) {
      auto* cell = Text(header, label, 11, t.text_muted, 400, key);
      cell->setFixedWidth(width);
      hh->addWidget(cell);
    }
    // A spacer gets no gap before it, unlike the rows' actions.
    hh->addSpacing(hh->spacing() + KernelActionWidth(t));
    lv->addWidget(header);
    for (std::size_t i = 0; i < lists.all.size(); ++i) lv->addWidget(BuildRow(s.Row(lists.all[i], lists), i > 0));
    vv->addWidget(list);
  } else if (lists.busy) {
    auto* loading = new StatusLabel(Q(locales::CommonLoading()), true, t.text_muted, versions);
    loading->setObjectName("loading");
    vv->addWidget(loading);
  } else if (s.catalog && s.catalog_error.empty()) {
    vv->addWidget(Text(versions, locales::KernelsEmpty(), 12, t.text_muted, 400, "empty"));
  }
  vv->addStretch(1);
  // The rows are never squeezed: below their height the page scrolls.
  versions->setMinimumHeight(std::max(240, vv->sizeHint().height()));
  return body;
}

QWidget* KernelsPageView::BuildRow(const kn::KernelRow& r, bool bordered) {
  const ThemeRecord& t = style_.theme;
  auto* row = new QWidget();
  row->setObjectName(Q(r.version));
  row->setAttribute(Qt::WA_StyledBackground);
  if (bordered) {
    row->setStyleSheet(QStringLiteral("QWidget#%1 { border-top: 1px solid %2; }").arg(Q(r.version), Css(t.border)));
  }
  auto* v = VBox(row, 3, 16, 11);
  auto* line = new QHBoxLayout();
  line->setSpacing(12);
  auto* name_group = new QHBoxLayout();
  name_group->setSpacing(6);
  auto* name = Text(row, r.name, 13, t.text, 500, "name");
  name->setToolTip(Q(r.name));
  name_group->addWidget(name);
  if (r.installed) {
    const Color ink = r.update_available ? t.warning : t.success;
    // Centred: as high as their text, not as the row.
    name_group->addWidget(
        Pill(row, r.update_available ? locales::KernelsNeedsUpdate() : locales::SettingsBadgeInstalled(), ink,
             WithAlpha(ink, 0.12), "badge"),
        0, Qt::AlignVCenter);
  }
  if (r.latest) {
    name_group->addWidget(
        Pill(row, locales::KernelsLatest(), style_.colors.accent_ink, style_.colors.accent_soft, "latest"), 0,
        Qt::AlignVCenter);
  }
  name_group->addStretch(1);
  line->addLayout(name_group, 1);
  for (auto [text, width, key] : {std::tuple{r.browser_version, 140, "browser-version"},
                                  {r.release_date, 96, "release-date"},
                                  {r.size, 80, "size"},
                                  {r.in_use, 64, "in-use"}}) {
    auto* cell = Text(row, text, 12, t.text_muted, 400, key);
    cell->setFixedWidth(width);
    cell->setToolTip(Q(text));
    line->addWidget(cell);
  }
  auto* actions = BuildActions(r.version, r.installed, false);
  actions->setFixedWidth(KernelActionWidth(t));
  line->addWidget(actions);
  v->addLayout(line);
  if (!r.notes_summary.empty()) {
    auto* notes = Text(row, r.notes_summary, 12, t.text_muted, 400, "notes");
    notes->setToolTip(Q(r.notes));
    v->addWidget(notes);
  }
  return row;
}

QWidget* KernelsPageView::BuildCard(const kn::KernelRow& r) {
  const ThemeRecord& t = style_.theme;
  auto* card = new QFrame();
  card->setObjectName(Q(r.version));
  card->setAccessibleName(Q(r.name));
  card->setMinimumWidth(300);
  card->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 12px; background: %3; }")
                          .arg(Q(r.version), Css(t.border), Css(style_.colors.elevated)));
  auto* v = VBox(card, 0, 16, 14);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->addWidget(BrandImage(card, t.text));
  header->addWidget(Text(card, r.name, 14, t.text, 600, "name"));
  header->addWidget(Text(card, "● " + locales::KernelsNeedsUpdate(), 11, t.warning, 400, "needs-update"));
  header->addStretch(1);
  header->addWidget(BuildActions(r.version, true, true));
  v->addLayout(header);
  auto* strip = new QWidget(card);
  strip->setObjectName("kernel-info");
  auto* sh = HBox(strip, 0, 0, 8);
  for (auto [label, value, warning] : {std::tuple{locales::KernelsBrowserVersion(), r.browser_version, false},
                                       {locales::KernelsReleaseDate(), r.release_date, false},
                                       {locales::KernelsRevisionDate(), r.revision_date, true},
                                       {locales::KernelsSize(), r.size, false},
                                       {locales::KernelsInUse(), r.in_use, false}}) {
    auto* cell = new QWidget(strip);
    cell->setObjectName(Q(label));
    auto* cv = VBox(cell, 2, 12, 0);
    cv->addWidget(Text(cell, label, 11, t.text_muted));
    cv->addWidget(Text(cell, value, 13, warning ? t.warning : t.text, 400, "value"));
    sh->addWidget(cell, 1);
  }
  v->addSpacing(12);
  v->addWidget(strip);
  const std::vector<std::string> lines = kn::KernelNoteLines(r.notes);
  if (!lines.empty()) {
    auto* notes = new QWidget(card);
    notes->setObjectName("notes");
    auto* nv = VBox(notes, 4, 0, 10);
    nv->addWidget(Text(notes, locales::KernelsNewNotes(), 11, t.text_muted));
    for (const std::string& line : lines) {
      auto* text = Text(notes, (lines.size() > 1 ? "• " : "") + line, 12, WithAlpha(t.text, 0.8));
      text->setWordWrap(true);
      nv->addWidget(text);
    }
    v->addWidget(notes);
  }
  return card;
}

QWidget* KernelsPageView::BuildActions(const std::string& version, bool installed, bool card) {
  kn::KernelsSection& s = host_->section();
  const ThemeRecord& t = style_.theme;
  const kn::KernelActions a = s.Actions(version, installed, card);
  auto* box = new QWidget();
  box->setObjectName("actions");
  if (a.kind == kn::KernelActions::Kind::kProgress) {
    auto* v = VBox(box, 5);
    auto* top = new QHBoxLayout();
    top->setSpacing(4);
    if (a.spinner) top->addWidget(new LoadingIndicator(12, std::nullopt, box));
    top->addWidget(Text(box, a.label, 12, t.text, 400, "label"));
    top->addStretch(1);
    if (!a.rate.empty()) top->addWidget(Text(box, a.rate, 12, t.text_muted, 400, "rate"));
    v->addLayout(top);
    const Color color = a.muted_bar ? WithAlpha(t.text_muted, 0.5) : a.extraction ? ExtractColor(t) : t.accent;
    auto* bar = new KernelBar(a.bar, color, 4, box);
    bar->setObjectName("bar");
    bar->SetTrack(t.border);
    v->addWidget(bar);
    if (!a.sizes.empty() || !a.remaining.empty()) {
      auto* bottom = new QHBoxLayout();
      bottom->setSpacing(6);
      bottom->addWidget(Text(box, a.sizes, 11, t.text_muted, 400, "sizes"));
      bottom->addStretch(1);
      bottom->addWidget(Text(box, a.remaining, 11, t.text_muted, 400, "remaining"));
      v->addLayout(bottom);
    }
    return box;
  }
  if (a.kind == kn::KernelActions::Kind::kError) {
    auto* v = VBox(box, 5);
    auto* error = Text(box, a.error, 12, t.danger, 400, "error");
    error->setToolTip(Q(a.error));
    v->addWidget(error);
    auto* retry = Keyed("retry", locales::KernelsRetry(), nullptr, 2, box);
    retry->SetDisabled(!a.retry_enabled);
    connect(retry, &QAbstractButton::clicked, this, [this] {
      host_->section().RetryJob();
      Refresh();
    });
    v->addWidget(retry, 0, Qt::AlignRight);
    return box;
  }
  auto* h = HBox(box, 6);
  h->addStretch(1);
  if (!a.operation.empty()) {
    auto* install = Keyed("install", a.install_label, &icons::Download(), 0, box);
    install->SetDisabled(!a.install_enabled);
    const bool update = a.operation == kn::kOperationUpdate;
    connect(install, &QAbstractButton::clicked, this, [this, version, update] {
      host_->section().ConfirmInstall(version, update);
      Refresh();
    });
    h->addWidget(install);
  }
  if (a.uninstall) {
    auto* uninstall = Keyed("uninstall", locales::KernelUninstallAction(), &icons::Trash(), 6, box);
    uninstall->SetDisabled(!a.uninstall_enabled);
    connect(uninstall, &QAbstractButton::clicked, this, [this, version] {
      host_->section().CheckUninstall(version);
      Refresh();
    });
    h->addWidget(uninstall);
  }
  return box;
}

}  // namespace wrenmoor::gui
