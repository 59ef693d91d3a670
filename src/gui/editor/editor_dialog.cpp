#include "gui/editor/editor_dialog.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "gui/editor/camera_check.h"
#include "gui/editor/editor_advanced_view.h"
#include "gui/editor/editor_device_view.h"
#include "gui/editor/editor_extensions_view.h"
#include "gui/editor/editor_fingerprint_view.h"
#include "gui/editor/editor_views.h"
#include "gui/editor/fp_device.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/profile_form.h"
#include "gui/editor/summary.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/tag_list.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxy_display.h"
#include "locales/messages.h"
#include "services/network_service.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
using namespace editor_views;

namespace {

// A wrapped summary value breaks between words only: the toolkit may break
// a run of Chinese characters anywhere ("设备模" over "板"), so a run as
// short as a word is held together with word joiners. A longer run (a name
// the user wrote) may still break anywhere, so it never runs out of its line.
constexpr qsizetype kLongestHeldWord = 4;

QString KeepWordsWhole(const QString& text) {
  const auto han = [&text](qsizetype i) { return text[i].script() == QChar::Script_Han; };
  QString kept;
  kept.reserve(text.size() * 2);
  for (qsizetype start = 0; start < text.size();) {
    qsizetype end = start + 1;
    if (han(start)) {
      while (end < text.size() && han(end)) ++end;
    }
    const bool hold = end - start <= kLongestHeldWord;
    for (qsizetype i = start; i < end; ++i) {
      if (i > start && hold) kept += QChar(0x2060);
      kept += text[i];
    }
    start = end;
  }
  return kept;
}

}  // namespace

// ---- The tab bar: muted labels, the chosen one in the accent ink over a
// 3-high accent bar.

class EditorTabButton : public Hovering<QAbstractButton> {
 public:
  EditorTabButton(const std::string& id, const QString& label, QWidget* parent)
      : Hovering<QAbstractButton>(parent), id_(id) {
    setObjectName(Q("tab-" + id));
    setText(label);
    setAccessibleName(label);
    setCheckable(true);
    SetAccessibleRole(this, QAccessible::PageTab);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(40);
  }
  const std::string& id() const noexcept { return id_; }
  void SetStyle(const KitStyle& style) {
    style_ = style;
    QFont f = font();
    f.setPixelSize(Px(style.font(13.0 / 14)));
    setFont(f);
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    return {QFontMetrics(f).horizontalAdvance(text()) + 2, 40};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeRecord& t = style_.theme;
    if (isDown()) p.fillRect(rect(), ToQColor(WithAlpha(t.text, 0.05)));
    QFont f = font();
    Color ink = t.text_muted;
    if (isChecked()) {
      f.setWeight(QFont::DemiBold);
      ink = style_.colors.accent_ink;
    } else if (hovered()) {
      ink = t.text;
    }
    p.setFont(f);
    p.setPen(ToQColor(ink));
    // A bar narrower than its tabs cuts their labels short.
    const QString shown = QFontMetrics(f).elidedText(text(), Qt::ElideRight, width());
    p.drawText(rect().adjusted(0, 12, 0, -10), Qt::AlignCenter | Qt::TextSingleLine, shown);
    if (isChecked()) {
      QPainterPath bar;
      bar.addRoundedRect(QRectF(0, height() - 3, width(), 3), 2, 2);
      p.fillPath(bar, ToQColor(t.accent));
    }
  }

 private:
  std::string id_;
  KitStyle style_;
};

// The bar's gap between tabs and its side padding, narrowed where the bar
// is too narrow for every label at the full measures, the gap first (to 6
// at the least), then the padding (to 8), before a label is cut.
class EditorTabBar : public QWidget {
 public:
  using QWidget::QWidget;
  void SetMeasures(int padding, int gap) {
    padding_ = padding;
    gap_ = gap;
    Fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    Fit();
  }

 private:
  void Fit() {
    auto* row = qobject_cast<QBoxLayout*>(layout());
    if (!row) return;
    int labels = 0;
    int gaps = -1;
    for (int i = 0; i < row->count(); ++i) {
      if (QWidget* tab = row->itemAt(i)->widget()) {
        labels += tab->sizeHint().width();
        ++gaps;
      }
    }
    gaps = std::max(gaps, 1);
    const int room = width() - labels;
    const int gap = std::clamp((room - 2 * padding_) / gaps, std::min(6, gap_), gap_);
    const int padding = std::clamp((room - gap * gaps) / 2, std::min(8, padding_), padding_);
    if (row->spacing() != gap) row->setSpacing(gap);
    if (row->contentsMargins() != QMargins(padding, 0, padding, 0)) row->setContentsMargins(padding, 0, padding, 0);
  }

  int padding_ = 24;
  int gap_ = 22;
};

// ---- A proxy option card: a checkable column that the tab fills.

class ProxyOptionCard : public Hovering<QAbstractButton> {
 public:
  ProxyOptionCard(const std::string& key, QWidget* parent) : Hovering<QAbstractButton>(parent) {
    setObjectName(Q(key));
    setAccessibleName(Q(key));
    setCheckable(true);
    setMinimumHeight(122);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 12, 12, 12);
    column_->setSpacing(8);
  }
  QVBoxLayout* column() const noexcept { return column_; }
  void Set(const KitStyle& style, bool selected, bool locked, bool unavailable) {
    style_ = style;
    setChecked(selected);
    locked_ = locked;
    unavailable_ = unavailable;
    ProfileDisabled(this, locked || unavailable);
    update();
  }
  bool unavailable() const noexcept { return unavailable_; }
  // The card's border colour in its state.
  Color Border() const {
    if (isChecked()) return style_.theme.accent;
    if (hovered() && !locked_ && !unavailable_) return style_.colors.accent_border;
    return style_.theme.border;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(box, 9, 9);
    Color fill = style_.theme.surface;
    if (isChecked()) fill = Mix(style_.theme.surface, style_.theme.accent, 0.09);
    p.fillPath(path, ToQColor(fill));
    p.setPen(QPen(ToQColor(Border()), isChecked() ? 2 : 1));
    p.drawPath(path);
  }

 private:
  QVBoxLayout* column_;
  KitStyle style_;
  bool locked_ = false;
  bool unavailable_ = false;
};

// ---- The notice that a kernel version has no package for this platform.

class NoDownloadDialog : public ShadedDialog {
 public:
  NoDownloadDialog(QWidget* window, std::function<void()> closed)
      : ShadedDialog(window, "no-download", Q(l::ProfileFormTabsNoDownloadAvailable()), 390),
        closed_(std::move(closed)) {
    modal_->OnDismiss([this] {
      closed_();
      return true;
    });
    QVBoxLayout* c = modal_->content();
    c->setContentsMargins(20, 20, 20, 20);
    c->setSpacing(0);
    title_ = new QLabel(Q(l::ProfileFormTabsNoDownloadAvailable()), modal_->panel());
    title_->setObjectName("title");
    c->addWidget(title_);
    text_ = new QLabel(modal_->panel());
    text_->setObjectName("text");
    text_->setWordWrap(true);
    c->addWidget(text_);
    auto* r = new QHBoxLayout();
    r->setContentsMargins(0, 22, 0, 0);
    r->setSpacing(9);
    r->addStretch(1);
    got_it_ = EditorButton("cancel", l::ProfileFormTabsGotIt(), nullptr, kButtonSecondary, modal_->panel());
    got_it_->setFixedHeight(34);
    QObject::connect(got_it_, &QAbstractButton::clicked, this, [this] {
      modal_->Close();
      closed_();
    });
    r->addWidget(got_it_);
    c->addLayout(r);
  }
  void Show(const std::string& version, const KitStyle& style) {
    modal_->Restyle(style);
    RestyleAll(modal_->panel(), style);
    modal_->panel()->setStyleSheet(
        QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(Css(style.colors.elevated), Css(style.theme.border)));
    const double base = style.theme.font_size > 0 ? style.theme.font_size : 13;
    title_->setStyleSheet(QStringLiteral("font-weight: 600; font-size: %1px; color: %2;")
                              .arg(Px(base * 1.1428572))
                              .arg(Css(style.theme.text)));
    text_->setText(Q(l::ProfileFormTabsChromeIsNotInstalledNoPackageIsAvailableFor(version)));
    text_->setStyleSheet(QStringLiteral("margin-top: 10px; font-size: %1px; color: %2;")
                             .arg(Px(base * 0.9285714))
                             .arg(Css(style.theme.text_muted)));
    if (!is_open()) Open();
    got_it_->setFocus();
  }
  void Close() {
    if (is_open()) modal_->Close();
  }

 private:
  std::function<void()> closed_;
  QLabel* title_;
  QLabel* text_;
  Button* got_it_;
};

class ProfileEditorDialog::Impl : public ShadedDialog {
 public:
  Impl(QWidget* window, ed::ProfileForm& form, ed::CameraRuntimeCheck& camera, EditorViewHooks hooks)
      : ShadedDialog(window, "profile-editor", Q(l::ProfileFormViewNewBrowserProfile()), 1100),
        window_(window),
        f_(form),
        camera_(camera),
        hooks_(std::move(hooks)) {
    modal_->OnDismiss([this] {
      if (f_.saving) return false;
      f_.Close();
      hooks_.changed();
      return true;
    });
    QFrame* panel = modal_->panel();
    QVBoxLayout* c = modal_->content();
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    c->addWidget(BuildHeader(panel));
    body_ = new QWidget(panel);
    body_->setObjectName("editor-body");
    auto* row = new QHBoxLayout(body_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* left = new QWidget(body_);
    left->setObjectName("editor-main");
    auto* lc = new QVBoxLayout(left);
    lc->setContentsMargins(0, 0, 0, 0);
    lc->setSpacing(0);
    lc->addWidget(BuildTabBar(left));
    notices_ = new QWidget(left);
    notices_->setObjectName("notices");
    auto* nc = new QVBoxLayout(notices_);
    nc->setContentsMargins(20, 12, 20, 0);
    nc->setSpacing(0);
    BuildNotices(notices_, nc);
    lc->addWidget(notices_);
    stack_ = new QStackedWidget(left);
    stack_->setObjectName("editor-tabs");
    for (const ed::EditorTab& t : ed::ProfileFormTabs()) {
      QWidget* content = BuildContent(t.id);
      contents_[t.id] = content;
      stack_->addWidget(content);
    }
    blank_ = new QWidget(stack_);
    blank_->setObjectName("form-none");
    stack_->addWidget(blank_);
    // The tabs give way to the footer: each scrolls (or lists) within
    // whatever height the panel leaves them.
    stack_->setMinimumHeight(1);
    stack_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    lc->addWidget(stack_, 1);
    lc->addWidget(BuildFooter(left));
    row->addWidget(left, 1);
    summary_ = new QScrollArea(body_);
    summary_->setObjectName("summary");
    summary_->setAccessibleName(Q(l::ProfileFormViewProfileSummary()));
    summary_->setWidgetResizable(true);
    summary_->setFrameShape(QFrame::NoFrame);
    summary_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    row->addWidget(summary_);
    c->addWidget(body_, 1);
    no_download_ = std::make_unique<NoDownloadDialog>(window, [this] {
      f_.download_open = false;
      hooks_.changed();
    });
  }

  ~Impl() override = default;

  // ---- frame

  void Refresh() {
    if (!f_.open || !hooks_.shown()) {
      if (!f_.open) device_->Reset();
      no_download_->Close();
      if (is_open()) modal_->Close();
      if (!f_.open) shown_session_ = -1;
      return;
    }
    if (f_.session != shown_session_) {
      // A new session: the camera check and the view's own drafts start over.
      shown_session_ = f_.session;
      camera_.Invalidate();
      tag_draft_->clear();
      proxy_signature_.clear();
      summary_signature_.clear();
      merge_addition_shown_.clear();
      fingerprint_->Reset();
      extensions_->Reset();
      device_->Reset();
      advanced_->Reset();
    }
    f_.RefreshTemplate();
    Geometry();
    if (!is_open()) {
      Open();
      name_->setFocus();
    }
    const bool saving = f_.saving;
    title_->setText(Q(f_.profile ? l::ProfileFormViewEditBrowserProfile() : l::ProfileFormViewNewBrowserProfile()));
    modal_->panel()->setAccessibleName(title_->text());
    close_->SetDisabled(saving);
    RefreshTabs();
    RefreshNotices();
    const auto it = contents_.find(f_.tab);
    stack_->setCurrentWidget(it == contents_.end() ? blank_ : it->second);
    if (f_.tab == "basic") RefreshBasic();
    if (f_.tab == "proxy") RefreshProxy();
    if (f_.tab == "advanced") RefreshAdvanced();
    if (f_.tab == "fingerprint") fingerprint_->Refresh(style_);
    if (f_.tab == "device") device_->Refresh(style_);
    if (f_.tab == "extensions") extensions_->Refresh(style_, window_->width() <= 820 ? 1 : 2);
    if (f_.scrolled_to_top) {
      f_.scrolled_to_top = false;
      ScrollTop();
    }
    RefreshFooter();
    if (!f_.failed_field.empty()) {
      ShowFailedField(f_.failed_field);
      f_.failed_field.clear();
    }
    if (f_.download_confirm && f_.download_open) {
      if (!no_download_->is_open()) no_download_->Show(*f_.download_confirm, style_);
    } else {
      no_download_->Close();
    }
    if (!f_.download_open) f_.download_confirm.reset();
    summary_->setVisible(window_->width() > 800);
    if (summary_->isVisible()) RefreshSummary();
  }

  // The modal's size and the side padding by the window's width.
  void Geometry() {
    const int w = window_->width();
    const int h = window_->height();
    int mw = 0;
    int mh = 0;
    if (w > 1100) {
      mw = std::min(static_cast<int>(0.94 * w), 1320);
      mh = std::min(static_cast<int>(0.90 * h), 940);
      pad_ = 24;
    } else if (w > 800) {
      mw = std::min(static_cast<int>(0.96 * w), 1320);
      mh = std::min(static_cast<int>(0.94 * h), 940);
      pad_ = 20;
    } else {
      mw = static_cast<int>(0.98 * w);
      mh = std::min(static_cast<int>(0.98 * h), 940);
      pad_ = 20;
    }
    modal_->SetPanelWidth(mw, 1.0);
    // Never taller than the window leaves room for: the tabs scroll, the
    // footer stays inside the panel.
    mh = std::min(mh, modal_->AvailableHeight());
    const QMargins pad = modal_->content()->contentsMargins();
    body_->setFixedHeight(std::max(0, mh - header_->height() - pad.top() - pad.bottom()));
    static_cast<EditorTabBar*>(tabs_row_->parentWidget())->SetMeasures(pad_, pad_ == 20 ? 18 : 22);
    notices_->layout()->setContentsMargins(pad_, 12, pad_, 0);
    for (auto& [id, body] : bodies_) body->parentWidget()->layout()->setContentsMargins(pad_, 8, pad_, 20);
  }

  QWidget* BuildHeader(QWidget* parent) {
    header_ = new QWidget(parent);
    header_->setObjectName("editor-header");
    header_->setFixedHeight(60);
    auto* r = new QHBoxLayout(header_);
    r->setContentsMargins(24, 14, 24, 14);
    title_ = new QLabel(header_);
    title_->setObjectName("editor-title");
    r->addWidget(title_, 1);
    close_ = new ProfileIconButton("close", icons::X(), Q(l::CommonClose()), false, false, 20, header_);
    close_->setFixedSize(32, 32);
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
      f_.Close();
      hooks_.changed();
    });
    r->addWidget(close_);
    return header_;
  }

  QWidget* BuildTabBar(QWidget* parent) {
    auto* bar = new EditorTabBar(parent);
    bar->setObjectName("editor-tab-bar");
    SetAccessibleRole(bar, QAccessible::PageTabList);
    bar->setAccessibleName(Q(l::ProfileFormViewProfileSettings()));
    bar->setFixedHeight(40);
    tabs_row_ = new QHBoxLayout(bar);
    for (const ed::EditorTab& t : ed::ProfileFormTabs()) {
      auto* b = new EditorTabButton(t.id, Q(t.label), bar);
      QObject::connect(b, &QAbstractButton::clicked, this, [this, id = t.id] {
        f_.tab = id;
        ScrollTop();
        hooks_.changed();
      });
      tabs_row_->addWidget(b);
      tab_buttons_.push_back(b);
    }
    tabs_row_->addStretch(1);
    return bar;
  }

  void RefreshTabs() {
    bool any = false;
    for (EditorTabButton* b : tab_buttons_) any = any || b->id() == f_.tab;
    for (std::size_t i = 0; i < tab_buttons_.size(); ++i) {
      tab_buttons_[i]->setChecked(any ? tab_buttons_[i]->id() == f_.tab : i == 0);
    }
  }

  // Brings the row a refusal names into sight in its tab's scrolled body
  // and gives the focus to its first control.
  void ShowFailedField(const std::string& key) {
    auto* area = qobject_cast<QScrollArea*>(stack_->currentWidget());
    if (!area || !area->widget()) return;
    QWidget* row = area->widget()->findChild<QWidget*>(Q("field-" + key));
    if (!row) return;
    // The rows, the tab's body and the footer's status line take their
    // places first: a tab just built or shown has not yet had its size.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    area->ensureWidgetVisible(row, 0, 24);
    // The scroll range follows the body's new height on the next turn.
    QTimer::singleShot(0, area, [area, row = QPointer<QWidget>(row)] {
      if (row && area->isAncestorOf(row)) area->ensureWidgetVisible(row, 0, 24);
    });
    // Its text input when it has one, else its first control.
    QWidget* first = nullptr;
    for (QWidget* w : row->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(row) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
      if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) {
        first = w;
        break;
      }
      if (!first) first = w;
    }
    if (first) first->setFocus(Qt::OtherFocusReason);
  }

  void ScrollTop() {
    for (auto& [id, content] : contents_) {
      if (auto* area = qobject_cast<QScrollArea*>(content)) area->verticalScrollBar()->setValue(0);
    }
  }

  // The tab's content area: a scrolled column, or a plain one filling the
  // height for the proxy and extension lists.
  QWidget* BuildContent(const std::string& id) {
    const bool plain = id == "proxy" || id == "extensions";
    auto* inner = new QWidget();
    auto* ic = new QVBoxLayout(inner);
    ic->setContentsMargins(20, 8, 20, 20);
    ic->setSpacing(0);
    auto* body = new QWidget(inner);
    body->setObjectName(Q("body-" + id));
    auto* bc = new QVBoxLayout(body);
    bc->setContentsMargins(0, 0, 0, plain ? 0 : 12);
    bc->setSpacing(plain ? 0 : (id == "fingerprint" ? 12 : 16));
    ic->addWidget(body, plain ? 1 : 0);
    if (!plain) ic->addStretch(1);
    bodies_[id] = body;
    if (id == "basic") BuildBasic(body, bc);
    if (id == "proxy") BuildProxy(body, bc);
    if (id == "advanced") BuildAdvanced(body, bc);
    if (id == "fingerprint") {
      fingerprint_ = new EditorFingerprintTab(
          f_, [this] { hooks_.changed(); }, body);
      bc->addWidget(fingerprint_);
    }
    if (id == "device") {
      device_ = new EditorDeviceTab(
          f_, [this] { hooks_.changed(); },
          [this](const std::string& version, bool downloadable) { f_.PromptDownload(version, downloadable); }, body);
      bc->addWidget(device_);
    }
    if (id == "extensions") {
      extensions_ = new EditorExtensionsTab(
          f_, hooks_.app, [this] { hooks_.changed(); }, body);
      bc->addWidget(extensions_, 1);
    }
    if (plain) {
      inner->setObjectName(Q("form-" + id));
      return inner;
    }
    auto* area = new QScrollArea();
    area->setObjectName(Q("form-" + id));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(inner);
    Transparent(area);
    return area;
  }

  // ---- notices

  struct Notice {
    QFrame* box = nullptr;
    QLabel* text = nullptr;
  };

  Notice AddNotice(QWidget* parent, QVBoxLayout* column, const std::string& key, QWidget* action = nullptr) {
    Notice n;
    n.box = new QFrame(parent);
    n.box->setObjectName(Q(key));
    auto* r = new QHBoxLayout(n.box);
    r->setContentsMargins(14, 11, 14, 11);
    r->setSpacing(12);
    n.text = new QLabel(n.box);
    n.text->setObjectName("text");
    n.text->setWordWrap(true);
    n.text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    r->addWidget(n.text, 1);
    if (action) {
      action->setParent(n.box);
      r->addWidget(action, 0, Qt::AlignVCenter);
    }
    column->addWidget(n.box);
    column->addSpacing(0);
    n.box->hide();
    notices_by_key_[key] = n;
    return n;
  }

  void BuildNotices(QWidget* parent, QVBoxLayout* column) {
    auto* dismiss =
        new ProfileIconButton("dismiss", icons::X(), Q(l::ProfileFormViewDismissNotice()), false, false, 13);
    dismiss->setFixedSize(18, 18);
    QObject::connect(dismiss, &QAbstractButton::clicked, this, [this] {
      f_.notice.clear();
      hooks_.changed();
    });
    AddNotice(parent, column, "notice", dismiss);
    regenerate_ = EditorButton("regenerate", l::ProfileFormViewRegenerateFingerprint(), &icons::RefreshCw(),
                               kButtonLink, nullptr);
    QObject::connect(regenerate_, &QAbstractButton::clicked, this, [this] {
      f_.Generate(chromium::Fingerprint{});
      hooks_.changed();
    });
    AddNotice(parent, column, "mismatch", regenerate_);
    for (const char* key : {"manual", "kernel-check", "legacy-webgl", "running"}) AddNotice(parent, column, key);
  }

  void ShowNotice(const std::string& key, const std::string& text, bool warning) {
    Notice& n = notices_by_key_.at(key);
    n.box->setVisible(!text.empty());
    if (text.empty()) return;
    n.text->setText(Q(text));
    const QString fg = warning ? QStringLiteral("#c28d34") : Css(style_.colors.accent_ink);
    const QString border = Css(warning ? Hex("#b9812945") : style_.colors.accent_border);
    const QString bg = Css(warning ? Hex("#ad791111") : style_.colors.accent_softer);
    n.box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 5px; background: %3;"
                                        " margin-bottom: 15px; } QLabel { color: %4; font-size: %5px; }")
                             .arg(n.box->objectName(), border, bg, fg)
                             .arg(Px(style_.font(12.0 / 14))));
  }

  void RefreshNotices() {
    ShowNotice("notice", f_.notice(), false);
    const bool guard = !f_.loading && f_.busy != "generate";
    const std::string mismatch = guard ? f_.FingerprintMismatch(f_.fp) : std::string();
    ShowNotice("mismatch", mismatch, true);
    regenerate_->SetDisabled(f_.Disabled());
    const bool manual = guard && mismatch.empty() && !f_.fp.identity.user_agent.value_or("").empty() &&
                        !f_.fp.generation.source.has_value();
    ShowNotice("manual", manual ? l::ProfileFormViewTheFingerprintContainsManualChangesAndCannotBeVerified() : "",
               true);
    ShowNotice(
        "kernel-check",
        ed::NeedsInstalledKernelVersionCheck(f_.fp) ? l::ProfileFormViewTheInstalledKernelSFullVersionHasNotBeen() : "",
        true);
    ShowNotice("legacy-webgl",
               f_.fp.generation.gpu_source.value_or("").starts_with("legacy-unverified:")
                   ? l::ProfileFormViewThisLegacyKernelSWebGLTemplateHasNotBeen()
                   : "",
               true);
    ShowNotice("running",
               f_.profile && f_.EditingRunning() ? l::ProfileFormStopTheRunningProfileBeforeChangingItsSettings() : "",
               true);
    bool any = false;
    for (auto& [key, n] : notices_by_key_) any = any || !n.box->isHidden();
    notices_->setVisible(any);
  }

  // ---- labelled fields

  struct FieldRow {
    QWidget* row = nullptr;
    QVBoxLayout* content = nullptr;
    QLabel* message = nullptr;
  };

  FieldRow Field(QWidget* parent, const std::string& key, const std::string& label) {
    FieldRow f;
    f.row = new QWidget(parent);
    f.row->setObjectName(Q("field-" + key));
    auto* r = new QHBoxLayout(f.row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(14);
    auto* l = new QLabel(Q(label), f.row);
    l->setObjectName("label");
    l->setFixedWidth(100);
    l->setAlignment(Qt::AlignRight | Qt::AlignTop);
    l->setContentsMargins(0, 10, 0, 0);
    r->addWidget(l, 0, Qt::AlignTop);
    f.content = new FieldColumn();
    f.content->setSpacing(8);
    r->addLayout(f.content, 1);
    f.message = new QLabel(f.row);
    f.message->setObjectName("message");
    f.message->setWordWrap(true);
    f.message->hide();
    field_labels_.push_back(l);
    return f;
  }

  void Message(QLabel* label, const std::string& text, std::string_view tone) {
    label->setVisible(!text.empty());
    if (text.empty()) return;
    label->setText(Q(text));
    const Color c = tone == "error" ? Hex("#e96868") : tone == "warning" ? Hex("#c28d34") : style_.theme.text_muted;
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(Css(c)).arg(Px(style_.font(11.0 / 14))));
  }

  // ---- basic tab

  void BuildBasic(QWidget* body, QVBoxLayout* column) {
    FieldRow name = Field(body, "name", l::ProfileFormViewProfileName());
    name_ = new QLineEdit(body);
    name_->setObjectName("name");
    name_->setPlaceholderText(Q(l::ProfileFormViewOptionalLeaveBlankForAnUnnamedProfile()));
    name_->setAccessibleName(Q(l::ProfileFormViewProfileName()));
    name_->setFixedHeight(36);
    QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
      f_.name = CutCodePoints(text.toStdString(), 100);
      hooks_.changed();
    });
    name.content->addWidget(name_);
    column->addWidget(name.row);

    FieldRow group = Field(body, "group", l::NavGroups());
    group_ = new Select(Select::Kind::kPage, "group", {}, Q(l::ProfileFormViewProfileGroup()), false, body);
    group_->setMaximumWidth(264);
    group_->OnChanged([this](const QVariant& v) {
      if (f_.Disabled()) return;
      f_.group_id = v.toString().toStdString();
      hooks_.changed();
    });
    group.content->addWidget(group_, 0, Qt::AlignLeft);
    column->addWidget(group.row);

    FieldRow tags = Field(body, "tags", l::ProfilesColTags());
    tag_box_ = new QFrame(body);
    tag_box_->setObjectName("tag-input");
    tag_box_->setMinimumHeight(36);
    tag_row_ = new QHBoxLayout(tag_box_);
    tag_row_->setContentsMargins(6, 4, 6, 4);
    tag_row_->setSpacing(6);
    tag_draft_ = new QLineEdit(tag_box_);
    tag_draft_->setObjectName("draft");
    tag_draft_->setPlaceholderText(Q(l::ProfileFormViewEnterATagAndPressEnter()));
    tag_draft_->setAccessibleName(tag_draft_->placeholderText());
    tag_draft_->setFrame(false);
    tag_draft_->setMinimumWidth(80);
    tag_draft_->setFixedHeight(26);
    tag_draft_->installEventFilter(this);
    tag_row_->addWidget(tag_draft_, 1);
    tags.content->addWidget(tag_box_);
    column->addWidget(tags.row);

    FieldRow notes = Field(body, "notes", l::ProfilesColNotes());
    notes_ = EditorArea("notes", l::ProfileFormViewOptional(), 58, false, body);
    notes_->setAccessibleName(Q(l::ProfilesColNotes()));
    QObject::connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      f_.notes = CutCodePoints(notes_->toPlainText().toStdString(), 2000);
      hooks_.changed();
    });
    notes.content->addWidget(notes_);
    column->addWidget(notes.row);

    FieldRow tabs = Field(body, "tabs", l::ProfileFormViewTabs());
    tabs_ = EditorArea("tabs", "https://www.example.com", 76, false, body);
    tabs_->setAccessibleName(Q(l::ProfileFormViewTabs()));
    QObject::connect(tabs_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      f_.tabs_draft = tabs_->toPlainText().toStdString();
      hooks_.changed();
    });
    tabs.content->addWidget(tabs_);
    tabs.content->addWidget(tabs.message);
    tabs_message_ = tabs.message;
    column->addWidget(tabs.row);

    FieldRow cookie = Field(body, "cookie", l::ProfileformviewCookie());
    BuildCookies(body, cookie.content);
    column->addWidget(cookie.row);
  }

  void BuildCookies(QWidget* body, QVBoxLayout* content) {
    cookies_ = EditorArea("cookies", l::ProfileFormViewSupportedFormatsJSONNetscapeNameValue(), 91, true, body);
    cookies_->setAccessibleName(QStringLiteral("Cookie"));
    QObject::connect(cookies_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      f_.cookies.value = cookies_->toPlainText().toStdString();
      hooks_.changed();
    });
    content->addWidget(cookies_);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(10);
    import_ = EditorButton("import", l::DialogsDataImportCookies(), &icons::Upload(), kButtonLink, body);
    QObject::connect(import_, &QAbstractButton::clicked, this, [this] {
      f_.ImportCookies();
      hooks_.changed();
    });
    merge_ = EditorButton("merge", l::ProfileFormViewMergeCookies(), nullptr, kButtonLink, body);
    QObject::connect(merge_, &QAbstractButton::clicked, this, [this] {
      f_.merge_open = true;
      hooks_.changed();
    });
    undo_ = EditorButton("undo", l::ProfileFormViewUndo(), nullptr, kButtonLink, body);
    QObject::connect(undo_, &QAbstractButton::clicked, this, [this] {
      f_.UndoCookies();
      hooks_.changed();
    });
    for (QWidget* w : {static_cast<QWidget*>(import_), static_cast<QWidget*>(merge_), static_cast<QWidget*>(undo_)}) {
      actions->addWidget(w);
    }
    actions->addStretch(1);
    content->addLayout(actions);
    merge_panel_ = new QFrame(body);
    merge_panel_->setObjectName("merge-panel");
    auto* mc = new QVBoxLayout(merge_panel_);
    mc->setContentsMargins(13, 13, 13, 13);
    mc->setSpacing(9);
    addition_ = EditorArea("addition", l::ProfileFormViewPasteCookiesToAppend(), 72, true, merge_panel_);
    QObject::connect(addition_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      f_.addition = addition_->toPlainText().toStdString();
      hooks_.changed();
    });
    mc->addWidget(addition_);
    auto* mr = new QHBoxLayout();
    mr->setSpacing(10);
    merge_confirm_ = EditorButton("merge-confirm", l::ProfileFormMerge(), nullptr, kButtonPrimary, merge_panel_);
    QObject::connect(merge_confirm_, &QAbstractButton::clicked, this, [this] {
      f_.MergeCookies();
      hooks_.changed();
    });
    auto* merge_cancel = EditorButton("merge-cancel", l::CommonCancel(), nullptr, kButtonSecondary, merge_panel_);
    QObject::connect(merge_cancel, &QAbstractButton::clicked, this, [this] {
      f_.merge_open = false;
      hooks_.changed();
    });
    mr->addWidget(merge_confirm_);
    mr->addWidget(merge_cancel);
    mr->addStretch(1);
    mc->addLayout(mr);
    merge_panel_->hide();
    content->addWidget(merge_panel_);
  }

  // The tag chips, rebuilt when the list changes.
  void RefreshTags(bool disabled) {
    const std::vector<std::string> tags = f_.settings.tags.value_or(std::vector<std::string>{});
    if (tags != shown_tags_ || disabled != tags_disabled_) {
      shown_tags_ = tags;
      tags_disabled_ = disabled;
      for (TagChipView* chip : chips_) {
        chip->hide();
        chip->deleteLater();
      }
      chips_.clear();
      int at = 0;
      for (const std::string& tag : tags) {
        auto* chip = new TagChipView(
            tag, tag, false, disabled, [this, tag] { RemoveTag(tag); }, tag_box_);
        chip->Restyle(style_);
        tag_row_->insertWidget(at++, chip);
        chips_.push_back(chip);
      }
    }
    tag_box_->setEnabled(!disabled);
    tag_draft_->setEnabled(!disabled);
  }

  void RemoveTag(const std::string& tag) {
    if (f_.Disabled()) return;
    std::vector<std::string> tags = f_.settings.tags.value_or(std::vector<std::string>{});
    std::erase(tags, tag);
    f_.settings.tags = std::move(tags);
    hooks_.changed();
  }

  void CommitTagDraft() {
    std::vector<std::string> tags = f_.settings.tags.value_or(std::vector<std::string>{});
    tags.push_back(tag_draft_->text().toStdString());
    f_.settings.tags = profiles::UniqueTags(tags);
    tag_draft_->clear();
    hooks_.changed();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != tag_draft_) return false;
    if (event->type() == QEvent::FocusOut) {
      if (!f_.Disabled() && !base::TrimSpace(tag_draft_->text().toStdString()).empty()) CommitTagDraft();
      return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      CommitTagDraft();
      return true;
    }
    if (key->key() == Qt::Key_Backspace && tag_draft_->text().isEmpty()) {
      std::vector<std::string> tags = f_.settings.tags.value_or(std::vector<std::string>{});
      if (tags.empty()) return false;
      tags.pop_back();
      f_.settings.tags = std::move(tags);
      hooks_.changed();
      return true;
    }
    return false;
  }

  void RefreshBasic() {
    syncing_ = true;
    const bool locked = f_.ControlsLocked();
    const bool disabled = f_.Disabled();
    SyncLine(name_, f_.name);
    name_->setEnabled(!locked);
    std::vector<SelectOption> options;
    for (const profiles::GroupFilterChoice& choice : GroupChoices()) {
      options.push_back({Q(choice.value), Q(choice.label)});
    }
    group_->SetOptions(std::move(options));
    group_->SetValue(Q(f_.group_id));
    group_->setEnabled(!disabled);
    RefreshTags(disabled);
    SyncArea(notes_, f_.notes);
    notes_->setEnabled(!locked);
    SyncArea(tabs_, f_.TabsText());
    tabs_->setEnabled(!locked);
    Message(tabs_message_,
            f_.native_error.empty() ? "" : l::ProfileFormViewCouldNotReadBrowserSnapshot() + f_.native_error, "error");
    SyncArea(cookies_, f_.CookiesText());
    cookies_->setEnabled(!disabled);
    import_->SetDisabled(disabled);
    merge_->SetDisabled(disabled);
    undo_->setVisible(f_.undo.has_value());
    if (f_.undo) undo_->SetLabel(Q(l::ProfileFormViewUndo() + f_.undo->action));
    undo_->SetDisabled(disabled);
    merge_panel_->setVisible(f_.merge_open);
    SyncArea(addition_, f_.addition);
    addition_->setEnabled(!disabled);
    merge_confirm_->SetDisabled(disabled || base::TrimSpace(f_.addition).empty());
    syncing_ = false;
  }

  std::vector<profiles::GroupFilterChoice> GroupChoices() const {
    if (hooks_.group_choices) return hooks_.group_choices(f_.groups);
    std::vector<profiles::GroupFilterChoice> out{{.value = "", .label = l::CommonNoGroup()}};
    for (const db::Group& g : f_.groups) out.push_back({.value = g.ID, .label = g.Name, .group = g});
    return out;
  }

  // ---- proxy tab

  void BuildProxy(QWidget* body, QVBoxLayout* column) {
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    proxy_search_ = new SearchField(SearchField::Kind::kCatalog, "proxy-search",
                                    Q(l::ProfileFormViewSearchNameProtocolHostSubscriptionOrIP()), body);
    proxy_search_->setMinimumWidth(160);
    proxy_search_->setFixedHeight(36);
    proxy_search_->OnChanged([this](const std::string& text) {
      f_.proxy_search = text;
      hooks_.changed();
    });
    top->addWidget(proxy_search_, 1);
    add_proxy_ = EditorButton("add-proxy", l::ProxiesAddProxy(), &icons::Plus(), kButtonSecondary, body);
    QObject::connect(add_proxy_, &QAbstractButton::clicked, this, [this] {
      f_.AddProxy(std::nullopt);
      hooks_.changed();
    });
    top->addWidget(add_proxy_);
    column->addLayout(top);
    column->addSpacing(14);
    proxy_cards_ = new QScrollArea(body);
    proxy_cards_->setObjectName("proxy-cards");
    proxy_cards_->setWidgetResizable(true);
    proxy_cards_->setFrameShape(QFrame::NoFrame);
    proxy_cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Transparent(proxy_cards_);
    column->addWidget(proxy_cards_, 1);
    proxy_description_ = new QLabel(body);
    proxy_description_->setObjectName("proxy-description");
    proxy_description_->setContentsMargins(0, 10, 0, 0);
    column->addWidget(proxy_description_);
  }

  // What the direct option shows of the machine's own network.
  struct DirectInfo {
    std::string ip, code, country, location;
    std::int64_t latency = 0;
  };
  DirectInfo Direct() const {
    DirectInfo d;
    const services::NetworkCheckResult* net = hooks_.network ? hooks_.network() : nullptr;
    db::Proxy record;
    if (net) {
      d.ip = net->CurrentIP;
      d.latency = net->CurrentIPLatencyMs.value_or(0);
      record.GeoIP = net->CurrentIP;
      if (net->Geo) {
        record.GeoCountryCode = net->Geo->CountryCode;
        record.GeoCountryName = net->Geo->Country;
        record.GeoRegion = net->Geo->Region;
        record.GeoCity = net->Geo->City;
        d.code = net->Geo->CountryCode;
        d.country = net->Geo->Country;
      }
    }
    d.location = proxies::ProxyLocationLabel(&record, nullptr, hooks_.language());
    if (base::TrimSpace(d.location).empty()) d.location = l::ProfilesProxyUnknownGeo();
    return d;
  }

  void RefreshProxy() {
    const bool locked = f_.Disabled();
    if (proxy_search_->text() != f_.proxy_search) proxy_search_->SetText(f_.proxy_search);
    proxy_search_->SetDisabled(locked);
    add_proxy_->SetDisabled(locked);
    const std::string search = base::ToLower(base::TrimSpace(f_.proxy_search));
    const DirectInfo direct = Direct();
    const auto has = [&](std::string_view text) { return base::ToLower(text).find(search) != std::string::npos; };
    bool direct_listed = search.empty();
    for (const std::string& text :
         {l::ProxySettingsDirect(), std::string("direct"), l::ProfileFormViewLocalNetwork(),
          l::ProfileFormViewBuiltIn(), direct.ip, direct.code, direct.country, direct.location}) {
      direct_listed = direct_listed || has(text);
    }
    std::vector<const db::Proxy*> listed;
    for (const db::Proxy& p : f_.proxies) {
      bool match = search.empty();
      for (const std::string* text :
           {&p.Name, &p.Protocol, &p.Host, &p.SubscriptionName, &p.GeoIP, &p.GeoCountryCode, &p.GeoCountryName}) {
        match = match || has(*text);
      }
      if (match) listed.push_back(&p);
    }
    const std::optional<db::Proxy> legacy = search.empty() ? f_.LegacyProxy() : std::nullopt;
    const int columns = window_->width() <= 820 ? 1 : 2;

    std::string signature = f_.proxy_mode + "|" + f_.proxy_id + "|" + f_.testing_id + "|" + (locked ? "l" : "") +
                            (f_.loading ? "w" : "") + (direct_listed ? "d" : "") + (legacy ? "g" : "") +
                            std::to_string(columns) + "|" + direct.ip + direct.location +
                            std::to_string(direct.latency) + (hooks_.network_checking() ? "c" : "");
    for (const db::Proxy* p : listed) {
      signature += "|" + p->ID + p->Name + p->Host + std::to_string(p->Port) + p->LastStatus +
                   std::to_string(p->LatencyMs) + p->GeoIP + (p->SubscriptionMissing ? "m" : "");
    }
    proxy_description_->setText(Q(ProxyDescription()));
    proxy_description_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                                          .arg(Css(style_.theme.text_muted))
                                          .arg(Px(style_.font(12.0 / 14))));
    if (signature == proxy_signature_) return;
    proxy_signature_ = signature;
    proxy_columns_ = columns;

    auto* host = new QWidget();
    host->setObjectName("proxy-grid");
    auto* col = new QVBoxLayout(host);
    col->setContentsMargins(3, 3, 3, 3);
    col->setSpacing(10);
    auto* grid = new QGridLayout();
    grid->setSpacing(10);
    grid->setObjectName("proxy-grid-layout");
    col->addLayout(grid);
    int index = 0;
    const auto place = [&](QWidget* card) {
      grid->addWidget(card, index / columns, index % columns);
      ++index;
    };
    if (direct_listed) place(DirectCard(host, direct, locked));
    if (legacy) place(LegacyCard(host, *legacy, locked));
    for (const db::Proxy* p : listed) place(SavedCard(host, *p, locked));
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    if (f_.loading) {
      col->addWidget(EmptyLine(host, "proxies-loading", l::ProfileFormViewLoadingProxies(), true));
    } else if (!direct_listed && listed.empty()) {
      col->addWidget(EmptyLine(host, "proxies-empty", l::ProfileFormViewNoMatchingProxies(), false));
    }
    col->addStretch(1);
    RestyleAll(host, style_);
    host->setAutoFillBackground(false);
    ReplaceScrolled(proxy_cards_, host);
  }

  std::string ProxyDescription() const {
    if (f_.proxy_mode == "direct") return l::ProfileFormViewSelected() + l::ProxySettingsDirect();
    if (f_.proxy_mode == "legacy") return l::ProfileFormViewSelected() + l::ProfileFormViewCurrentCustomProxy();
    for (const db::Proxy& p : f_.proxies) {
      if (p.ID == f_.proxy_id) return p.Name.empty() ? "" : l::ProfileFormViewSelected() + p.Name;
    }
    return "";
  }

  QWidget* EmptyLine(QWidget* parent, const char* key, const std::string& text, bool spinning) {
    auto* box = new QWidget(parent);
    box->setObjectName(key);
    box->setMinimumHeight(180);
    auto* c = new QVBoxLayout(box);
    c->setSpacing(10);
    c->addStretch(1);
    if (spinning) {
      c->addWidget(new LoadingIndicator(16, std::nullopt, box), 0, Qt::AlignHCenter);
    } else {
      auto* icon = new QLabel(box);
      icon->setPixmap(icons::Earth().Pixmap(QSize(22, 22), ToQColor(style_.theme.text_muted)));
      c->addWidget(icon, 0, Qt::AlignHCenter);
    }
    auto* label = new QLabel(Q(text), box);
    label->setObjectName("text");
    Colour(label, style_.theme.text_muted);
    c->addWidget(label, 0, Qt::AlignHCenter);
    c->addStretch(1);
    return box;
  }

  ProxyOptionCard* Card(QWidget* parent, const std::string& key, bool selected, bool locked, bool unavailable,
                        QWidget* header, std::function<void()> select) {
    auto* card = new ProxyOptionCard(key, parent);
    card->Set(style_, selected, locked, unavailable);
    QObject::connect(card, &QAbstractButton::clicked, this, [this, card, locked, unavailable, select] {
      // A click never unticks the chosen card: the state says what is chosen.
      card->setChecked(!card->isChecked());
      if (locked || unavailable) return;
      select();
      hooks_.changed();
    });
    auto* head = new QHBoxLayout();
    head->setSpacing(7);
    header->setParent(card);
    head->addWidget(header, 1);
    if (selected) {
      auto* tick = new QLabel(card);
      tick->setObjectName("selected-mark");
      tick->setFixedSize(18, 18);
      tick->setAlignment(Qt::AlignCenter);
      tick->setPixmap(icons::Check().Pixmap(QSize(12, 12), ToQColor(AccentForeground(style_.theme.accent))));
      tick->setStyleSheet(QStringLiteral("background: %1; border-radius: 9px;").arg(Css(style_.theme.accent)));
      head->addWidget(tick, 0, Qt::AlignTop);
    }
    card->column()->addLayout(head);
    return card;
  }

  QWidget* HeaderOf(const std::string& title, const std::string& protocol, bool compact_badge) {
    auto* w = new QWidget();
    auto* r = new QHBoxLayout(w);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(7);
    auto* name = new QLabel(Q(title), w);
    name->setObjectName("title");
    name->setToolTip(Q(title));
    name->setMinimumWidth(0);
    name->setStyleSheet(QStringLiteral("font-weight: 500; font-size: %1px; color: %2;")
                            .arg(Px(style_.font(13.0 / 14)))
                            .arg(Css(style_.theme.text)));
    r->addWidget(name, 1);
    r->addWidget(new ProtocolBadge(protocol, compact_badge, w));
    return w;
  }

  QLabel* Mono(QWidget* parent, const char* key, const std::string& text) {
    auto* label = new QLabel(Q(text), parent);
    label->setObjectName(key);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(static_cast<int>(std::lround(style_.font(11.5 / 14))));
    label->setFont(mono);
    Colour(label, style_.theme.text_muted);
    return label;
  }

  QLabel* Small(QWidget* parent, const char* key, const std::string& text) {
    auto* label = new QLabel(Q(text), parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                             .arg(Css(style_.theme.text_muted))
                             .arg(Px(style_.font(11.0 / 14))));
    return label;
  }

  QWidget* DirectCard(QWidget* parent, const DirectInfo& direct, bool locked) {
    auto* card = Card(parent, "direct", f_.proxy_mode == "direct", locked, false,
                      HeaderOf(l::ProxySettingsDirect(), "direct", true), [this] {
                        f_.proxy_id.clear();
                        f_.proxy_mode = "direct";
                        f_.err.clear();
                        f_.notice.clear();
                      });
    card->column()->addWidget(Small(card, "body", l::ProfileFormViewBuiltInLocalNetwork()));
    auto* net = new NetworkContent(card);
    net->Set(direct.ip, direct.code, direct.location, direct.latency, hooks_.network_checking(), true);
    card->column()->addWidget(net);
    card->column()->addStretch(1);
    return card;
  }

  QWidget* LegacyCard(QWidget* parent, const db::Proxy& draft, bool locked) {
    auto* card = Card(parent, "legacy", f_.proxy_mode == "legacy", locked, false,
                      HeaderOf(l::ProfileFormViewCurrentCustomProxy(), draft.Protocol, false),
                      [this] { f_.proxy_mode = "legacy"; });
    // An IPv6 host is bracketed, or the port would read as part of it.
    card->column()->addWidget(Mono(card, "endpoint", proxies::FormatProxyEndpoint(draft.Host, draft.Port)));
    if (f_.settings.proxy && !f_.settings.proxy->upstreams.empty()) {
      card->column()->addWidget(Small(card, "chain", l::ProxiesInlineChainRetained()));
    } else {
      auto* save = EditorButton("save-legacy", l::ProfileFormViewSaveToProxyList(), nullptr, kButtonLink, card);
      save->SetDisabled(locked);
      QObject::connect(save, &QAbstractButton::clicked, this, [this, draft] {
        f_.AddProxy(draft);
        hooks_.changed();
      });
      card->column()->addWidget(save, 0, Qt::AlignLeft);
    }
    card->column()->addStretch(1);
    return card;
  }

  QWidget* SavedCard(QWidget* parent, const db::Proxy& p, bool locked) {
    const bool missing = p.SubscriptionMissing;
    auto* card = Card(parent, p.ID, f_.proxy_mode == "saved" && f_.proxy_id == p.ID, locked, missing,
                      HeaderOf(p.Name, p.Protocol, false), [this, id = p.ID] {
                        f_.proxy_id = id;
                        f_.proxy_mode = "saved";
                        f_.err.clear();
                        f_.notice.clear();
                      });
    auto* endpoint = Mono(card, "endpoint", proxies::FormatProxyEndpoint(p.Host, p.Port));
    card->column()->addWidget(endpoint);
    std::string source = l::ProxiesSourceManual();
    if (p.Source == "subscription") {
      const std::string name = base::TrimSpace(p.SubscriptionName).empty() ? "—" : p.SubscriptionName;
      source = l::ProfileFormViewSubscription(name);
      if (missing) source += l::ProfileFormViewNodeUnavailable();
    }
    card->column()->addWidget(Small(card, "source", source));
    auto* foot = new QHBoxLayout();
    foot->setSpacing(5);
    const std::string flag = proxies::FlagEmoji(p.GeoCountryCode);
    if (!flag.empty()) {
      foot->addWidget(new QLabel(Q(flag), card));
    } else {
      auto* earth = new QLabel(card);
      earth->setPixmap(icons::Earth().Pixmap(QSize(12, 12), ToQColor(style_.theme.text_muted)));
      foot->addWidget(earth);
    }
    foot->addWidget(Mono(card, "exit-ip", base::TrimSpace(p.GeoIP).empty() ? "—" : p.GeoIP));
    const bool testing = f_.testing_id == p.ID;
    if (!testing && p.LastStatus == "ok" && p.LatencyMs > 0) foot->addWidget(new LatencyText(p.LatencyMs, card));
    foot->addStretch(1);
    auto* test = new IconButton("test", icons::Zap(), Q(l::ProfileFormViewTestProxy(p.Name)), 14, card);
    test->SetBusy(testing);
    test->SetDisabled(locked || testing || missing);
    QObject::connect(test, &QAbstractButton::clicked, this, [this, id = p.ID] {
      f_.TestProxy(id);
      hooks_.changed();
    });
    foot->addWidget(test);
    card->column()->addStretch(1);
    card->column()->addLayout(foot);
    return card;
  }

  // ---- advanced tab (the camera runtime card)

  void BuildAdvanced(QWidget* body, QVBoxLayout* column) {
    camera_card_ = new QFrame(body);
    camera_card_->setObjectName("camera-runtime");
    auto* c = new QVBoxLayout(camera_card_);
    c->setContentsMargins(12, 12, 12, 12);
    c->setSpacing(8);
    camera_text_ = new QLabel(camera_card_);
    camera_text_->setObjectName("required");
    camera_text_->setWordWrap(true);
    c->addWidget(camera_text_);
    camera_failure_ = new QLabel(camera_card_);
    camera_failure_->setObjectName("failure");
    camera_failure_->setWordWrap(true);
    c->addWidget(camera_failure_);
    auto* r = new QHBoxLayout();
    r->setSpacing(8);
    auto* manage = EditorButton("manage-camera-runtime", l::CameraRuntimeManage(), &icons::Download(), kButtonSecondary,
                                camera_card_);
    QObject::connect(manage, &QAbstractButton::clicked, this, [this] {
      camera_.Invalidate();
      hooks_.navigate("/settings?tab=engines");
      hooks_.changed();
    });
    auto* retry =
        EditorButton("recheck-camera-runtime", l::CommonRetry(), &icons::RefreshCw(), kButtonLink, camera_card_);
    QObject::connect(retry, &QAbstractButton::clicked, this, [this] {
      camera_.Check();
      hooks_.changed();
    });
    r->addWidget(manage);
    r->addWidget(retry);
    r->addStretch(1);
    c->addLayout(r);
    camera_card_->hide();
    advanced_ = new EditorAdvancedTab(
        f_, camera_card_, [this] { camera_.Invalidate(); }, [this] { hooks_.changed(); }, body);
    column->addWidget(advanced_);
  }

  void RefreshAdvanced() {
    advanced_->Refresh(style_);
    const bool shown = camera_.HintShown();
    camera_card_->setVisible(shown);
    if (!shown) return;
    const Color warning = style_.theme.warning;
    camera_card_->setStyleSheet(QStringLiteral("QFrame#camera-runtime { border-radius: 6px; background: %1; }")
                                    .arg(Css(WithAlpha(warning, 0.08))));
    camera_text_->setText(Q(l::CameraRuntimeRequired()));
    camera_text_->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(Css(warning)).arg(Px(style_.font(0.785714))));
    camera_failure_->setVisible(!camera_.availability.failure.empty());
    camera_failure_->setText(Q(camera_.availability.failure));
    camera_failure_->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(Css(style_.theme.danger)).arg(Px(style_.font(0.75))));
  }

  // ---- footer

  QWidget* BuildFooter(QWidget* parent) {
    auto* footer = new QWidget(parent);
    footer->setObjectName("editor-footer");
    footer->setMinimumHeight(56);
    footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* r = new QHBoxLayout(footer);
    r->setContentsMargins(22, 10, 22, 10);
    r->setSpacing(10);
    status_spinner_ = new LoadingIndicator(14, std::nullopt, footer);
    status_spinner_->setObjectName("status-spinner");
    r->addWidget(status_spinner_);
    status_ = new QLabel(footer);
    status_->setObjectName("footer-status");
    status_->setMinimumWidth(0);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    r->addWidget(status_, 1);
    random_ = new CheckBox(Q(l::ProfileFormViewRandomizeFingerprintOnEveryLaunch()), footer);
    random_->setObjectName("random-launch");
    random_->setMinimumHeight(30);
    QObject::connect(random_, &QAbstractButton::clicked, this, [this](bool on) {
      f_.fp.generation.randomize_on_launch = on;
      hooks_.changed();
    });
    r->addWidget(random_);
    r->addSpacing(8);
    cancel_ = EditorButton("cancel", l::CommonCancel(), nullptr, kButtonSecondary, footer);
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
      f_.Close();
      hooks_.changed();
    });
    r->addWidget(cancel_);
    save_ = EditorButton("save", l::FpwidgetsConfirm(), nullptr, kButtonPrimary, footer);
    QObject::connect(save_, &QAbstractButton::clicked, this, [this] {
      f_.Submit();
      hooks_.changed();
    });
    r->addWidget(save_);
    footer_ = footer;
    return footer;
  }

  // The footer's status line: the first case that applies.
  void RefreshFooter() {
    footer_->setStyleSheet(
        QStringLiteral("QWidget#editor-footer { border-top: 1px solid %1; }").arg(Css(style_.theme.border)));
    const bool generating = f_.busy == "generate";
    std::string text;
    bool spinning = false;
    Color colour = style_.theme.text_muted;
    double size = 0.857143;
    std::optional<std::chrono::milliseconds> redraw;
    const auto now = std::chrono::steady_clock::now();
    if (!f_.err.empty()) {
      text = f_.err;
      colour = Hex("#e96868");
    } else if (f_.loading) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - f_.load_started);
      if (elapsed >= std::chrono::milliseconds(300)) {
        spinning = true;
        text = l::ProfileFormViewLoadingProfileSettings();
      } else {
        redraw = std::chrono::milliseconds(300) - elapsed;
      }
    } else if (!f_.busy.empty() || f_.importing) {
      spinning = true;
      text = l::ProfileFormViewUpdatingSettings();
    } else if (camera_.CheckingLine(&redraw)) {
      spinning = true;
      text = l::CameraRuntimeChecking();
    } else if (f_.EditingRunning()) {
      text = l::ProfileFormViewStopTheProfileBeforeChangingSettings();
    } else {
      text = l::ProfileFormViewSettingsWillBeSavedToThisBrowserProfile();
      size = 0.785714;
    }
    if (redraw) QTimer::singleShot(static_cast<int>(redraw->count()) + 1, this, [this] { hooks_.changed(); });
    status_spinner_->setVisible(spinning);
    status_->setText(Q(text));
    status_->setToolTip(Q(text));
    status_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(Css(colour)).arg(Px(style_.font(size))));
    // Set here, not inherited: a widget polished under a style sheet keeps
    // the font it had then, the application's larger default.
    QFont check = random_->font();
    check.setPixelSize(Px(style_.font(13.0 / 14.0)));
    if (check != random_->font()) random_->setFont(check);
    random_->setChecked(f_.fp.generation.randomize_on_launch.value_or(false));
    random_->setEnabled(!f_.Disabled() && !generating);
    cancel_->SetDisabled(f_.saving);
    save_->SetLabel(Q(f_.saving ? l::CommonSaving() : l::FpwidgetsConfirm()));
    save_->SetDisabled(f_.Disabled() || generating);
  }

  // ---- summary panel

  void RefreshSummary() {
    const bool wide = window_->width() > 1100;
    const bool generating = f_.busy == "generate";
    summary_->setFixedWidth(wide ? 300 : 280);
    const std::optional<ed::DeviceDetails> device = f_.CurrentDevice();
    const auto binding = f_.KernelBinding();
    std::vector<ed::SummaryGroup> groups;
    {
      ed::SummaryGroup identity{.title = l::ProfileFormViewBrowserIdentity(), .rows = {}};
      const std::string version = ed::FingerprintKernelVersion(f_.fp);
      identity.rows.push_back(
          {l::ProfilesColBrowser(),
           "Chromium [" + (base::TrimSpace(version).empty() ? l::ProfileFormViewNotSelected() : version) + "]"});
      identity.rows.push_back({l::ProfilesColSystem(), ed::SummaryOperatingSystem(f_.fp)});
      if (device) {
        std::vector<std::string> parts;
        for (const std::string* s : {&device->MarketingModel, &device->Chip}) {
          if (!s->empty()) parts.push_back(*s);
        }
        identity.rows.push_back({l::ProfilesColDevice(), base::Join(parts, " · ")});
      }
      const std::string ua = f_.fp.identity.user_agent.value_or("");
      identity.rows.push_back(
          {"User-Agent", base::TrimSpace(ua).empty() ? l::ProfileFormViewAwaitingGeneration() : ua});
      groups.push_back(std::move(identity));
    }
    for (ed::SummaryGroup& g :
         ed::GroupSummary(ed::BuildSummary(device ? &*device : nullptr, f_.fp, binding ? &*binding : nullptr))) {
      if (f_.resolution_pending) {
        for (ed::SummaryRow& row : g.rows) {
          if (row.label == l::ProfilesResolution()) row.value = l::FpdataSelectAPresetResolution();
        }
      }
      groups.push_back(std::move(g));
    }
    std::string signature = std::string(wide ? "w" : "n") + (generating ? "g" : "") + (f_.Disabled() ? "d" : "");
    for (const ed::SummaryGroup& g : groups) {
      signature += "#" + g.title;
      for (const ed::SummaryRow& row : g.rows) signature += "|" + row.label + "=" + row.value;
    }
    if (signature == summary_signature_) return;
    summary_signature_ = signature;

    const double font = style_.font(0.857143);
    const int label_width = static_cast<int>(std::lround(BaseFont() / 14 * (wide ? 88 : 82)));
    auto* host = new QWidget();
    host->setObjectName("summary-content");
    auto* col = new QVBoxLayout(host);
    col->setContentsMargins(wide ? 16 : 14, 14, wide ? 16 : 14, 14);
    col->setSpacing(0);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* icon = new QLabel(host);
    icon->setPixmap(icons::FingerprintPattern().Pixmap(QSize(17, 17), ToQColor(style_.theme.text_muted)));
    head->addWidget(icon);
    auto* title = new QLabel(Q(l::ProfileFormViewSummary()), host);
    title->setObjectName("summary-title");
    title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: %1px;").arg(Px(style_.font(0.9285714))));
    head->addWidget(title, 1);
    auto* generate = new ProfileBusyButton("generate", Q(l::ProfileFormViewRandomFingerprint()), &icons::Sparkles(),
                                           kButtonGhost, generating, host);
    generate->SetDisabled(f_.Disabled() || generating);
    generate->setToolTip(
        Q(generating ? l::ProfileFormViewGeneratingANewFingerprint() : l::ProfileFormViewGenerateNewFingerprint()));
    QObject::connect(generate, &QAbstractButton::clicked, this, [this] {
      f_.Generate(chromium::Fingerprint{});
      hooks_.changed();
    });
    head->addWidget(generate, 0, Qt::AlignVCenter);
    col->addLayout(head);
    col->addSpacing(10);
    bool first = true;
    for (const ed::SummaryGroup& g : groups) {
      auto* section = new QWidget(host);
      section->setObjectName(Q("section-" + g.title));
      auto* sc = new QVBoxLayout(section);
      sc->setContentsMargins(0, first ? 0 : 9, 0, 0);
      sc->setSpacing(5);
      if (!first) {
        col->addSpacing(10);
        section->setStyleSheet(QStringLiteral("QWidget#%1 { border-top: 1px solid %2; }")
                                   .arg(section->objectName(), Css(style_.theme.border)));
      }
      first = false;
      auto* t = new QLabel(Q(g.title), section);
      t->setObjectName("title");
      t->setStyleSheet(QStringLiteral("font-weight: 600; font-size: %1px;").arg(Px(style_.font(0.785714))));
      sc->addWidget(t);
      for (const ed::SummaryRow& row : g.rows) sc->addWidget(SummaryRowWidget(section, row, label_width, font));
      col->addWidget(section);
    }
    col->addStretch(1);
    RestyleAll(host, style_);
    host->setStyleSheet(host->styleSheet() +
                        QStringLiteral("QWidget#summary-content { background: %1; border-left: 1px solid %2; }")
                            .arg(Css(style_.colors.control_muted), Css(style_.theme.border)));
    ReplaceScrolled(summary_, host);
  }

  QWidget* SummaryRowWidget(QWidget* parent, const ed::SummaryRow& row, int label_width, double font) {
    auto* w = new QWidget(parent);
    w->setObjectName(Q(row.label));
    const bool stacked =
        row.label == "User-Agent" || (row.label == l::ProfilesColDevice() && CodePoints(row.value) > 24);
    w->setProperty("stacked", stacked);
    QBoxLayout* layout = stacked ? static_cast<QBoxLayout*>(new QVBoxLayout(w)) : new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(stacked ? 3 : 8);
    auto* label = new QLabel(Q(row.label), w);
    label->setObjectName("label");
    // Sized through its font, which its measure and its paint both read.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Css(style_.theme.text_muted)));
    QFont label_font = label->font();
    label_font.setPixelSize(Px(font));
    label->setFont(label_font);
    const std::string shown = base::TrimSpace(row.value).empty() ? "—" : row.value;
    auto* value = new QLabel(KeepWordsWhole(Q(shown)), w);
    value->setObjectName("value");
    value->setAccessibleName(Q(shown));
    value->setToolTip(Q(row.value));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);
    value->setMinimumWidth(0);
    value->setStyleSheet(QStringLiteral("font-size: %1px;").arg(Px(font)));
    if (stacked) {
      layout->addWidget(label);
      layout->addWidget(value);
    } else {
      // The label column's width, or the label's own where it is wider:
      // a label is never cut (the values keep to the end).
      label->setMinimumWidth(label_width);
      label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
      value->setAlignment(Qt::AlignRight | Qt::AlignTop);
      layout->addWidget(label, 0, Qt::AlignTop);
      layout->addWidget(value, 1);
    }
    return w;
  }

  // ---- style

  double BaseFont() const { return style_.theme.font_size > 0 ? style_.theme.font_size : 13; }

  void Restyle(const KitStyle& style) {
    style_ = style;
    modal_->Restyle(style);
    QFrame* panel = modal_->panel();
    RestyleAll(panel, style);
    panel->setStyleSheet(QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2;"
                                        " border-radius: 14px; }")
                             .arg(Css(style.colors.elevated), Css(style.theme.border)));
    header_->setStyleSheet(
        QStringLiteral("QWidget#editor-header { border-bottom: 1px solid %1; }").arg(Css(style.theme.border)));
    title_->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 600; color: %2;")
                              .arg(Px(style.font(18.0 / 14)))
                              .arg(Css(style.theme.text)));
    for (EditorTabButton* b : tab_buttons_) b->SetStyle(style);
    tabs_row_->parentWidget()->setStyleSheet(
        QStringLiteral("QWidget#editor-tab-bar { border-bottom: 1px solid %1; }").arg(Css(style.theme.border)));
    for (QLabel* l : field_labels_) {
      l->setStyleSheet(QStringLiteral("font-weight: 500; font-size: %1px; color: %2;")
                           .arg(Px(style.font(13.0 / 14)))
                           .arg(Css(style.theme.text)));
    }
    const QString input = InputStyle(style);
    for (QWidget* w : {static_cast<QWidget*>(name_), static_cast<QWidget*>(notes_), static_cast<QWidget*>(tabs_),
                       static_cast<QWidget*>(cookies_), static_cast<QWidget*>(addition_)}) {
      w->setStyleSheet(input);
    }
    tag_box_->setStyleSheet(QStringLiteral("QFrame#tag-input { background: %1; border: 1px solid %2;"
                                           " border-radius: 5px; } QLineEdit#draft { background: transparent;"
                                           " border: none; padding: 0 4px; font-size: %3px; }")
                                .arg(Css(style.theme.surface), Css(style.colors.control_border))
                                .arg(Px(style.font(13.0 / 14))));
    merge_panel_->setStyleSheet(QStringLiteral("QFrame#merge-panel { background: %1; border: 1px solid %2;"
                                               " border-radius: 6px; }")
                                    .arg(Css(style.colors.control_muted), Css(style.theme.border)));
    proxy_signature_.clear();
    summary_signature_.clear();
    extensions_->Reset();
    device_->Reset();
    advanced_->Reset();
  }

  QWidget* panel() const { return modal_->panel(); }

 private:
  void SyncLine(QLineEdit* input, const std::string& text) {
    if (input->text().toStdString() != text) input->setText(Q(text));
  }
  void SyncArea(QPlainTextEdit* area, const std::string& text) {
    if (area->toPlainText().toStdString() != text) area->setPlainText(Q(text));
  }

  QWidget* window_;
  ed::ProfileForm& f_;
  ed::CameraRuntimeCheck& camera_;
  EditorViewHooks hooks_;
  KitStyle style_;
  std::int64_t shown_session_ = -1;
  int pad_ = 24;
  bool syncing_ = false;

  QWidget* header_ = nullptr;
  QLabel* title_ = nullptr;
  IconButton* close_ = nullptr;
  QWidget* body_ = nullptr;
  QHBoxLayout* tabs_row_ = nullptr;
  std::vector<EditorTabButton*> tab_buttons_;
  QWidget* notices_ = nullptr;
  std::map<std::string, Notice> notices_by_key_;
  Button* regenerate_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::map<std::string, QWidget*> contents_;
  std::map<std::string, QWidget*> bodies_;
  QWidget* blank_ = nullptr;
  std::vector<QLabel*> field_labels_;

  QLineEdit* name_ = nullptr;
  Select* group_ = nullptr;
  QFrame* tag_box_ = nullptr;
  QHBoxLayout* tag_row_ = nullptr;
  QLineEdit* tag_draft_ = nullptr;
  std::vector<TagChipView*> chips_;
  std::vector<std::string> shown_tags_;
  bool tags_disabled_ = false;
  QPlainTextEdit* notes_ = nullptr;
  QPlainTextEdit* tabs_ = nullptr;
  QLabel* tabs_message_ = nullptr;
  QPlainTextEdit* cookies_ = nullptr;
  Button* import_ = nullptr;
  Button* merge_ = nullptr;
  Button* undo_ = nullptr;
  QFrame* merge_panel_ = nullptr;
  QPlainTextEdit* addition_ = nullptr;
  Button* merge_confirm_ = nullptr;
  std::string merge_addition_shown_;

  SearchField* proxy_search_ = nullptr;
  Button* add_proxy_ = nullptr;
  QScrollArea* proxy_cards_ = nullptr;
  QLabel* proxy_description_ = nullptr;
  std::string proxy_signature_;
  int proxy_columns_ = 0;

  EditorFingerprintTab* fingerprint_ = nullptr;
  EditorExtensionsTab* extensions_ = nullptr;
  EditorDeviceTab* device_ = nullptr;
  EditorAdvancedTab* advanced_ = nullptr;
  QFrame* camera_card_ = nullptr;
  QLabel* camera_text_ = nullptr;
  QLabel* camera_failure_ = nullptr;

  QWidget* footer_ = nullptr;
  LoadingIndicator* status_spinner_ = nullptr;
  QLabel* status_ = nullptr;
  CheckBox* random_ = nullptr;
  Button* cancel_ = nullptr;
  Button* save_ = nullptr;

  QScrollArea* summary_ = nullptr;
  std::string summary_signature_;
  std::unique_ptr<NoDownloadDialog> no_download_;
};

ProfileEditorDialog::ProfileEditorDialog(QWidget* window, ed::ProfileForm& form, ed::CameraRuntimeCheck& camera,
                                         EditorViewHooks hooks)
    : impl_([window, &form, &camera, hooks = std::move(hooks)] {
        return std::make_unique<Impl>(window, form, camera, hooks);
      }) {}

ProfileEditorDialog::~ProfileEditorDialog() = default;

void ProfileEditorDialog::Refresh() { impl_.Current().Refresh(); }
void ProfileEditorDialog::Restyle(const KitStyle& style) { impl_.Restyle(style); }
bool ProfileEditorDialog::is_open() const { return impl_.view().is_open(); }
QWidget* ProfileEditorDialog::panel() const { return impl_.view().panel(); }

}  // namespace wrenmoor::gui
