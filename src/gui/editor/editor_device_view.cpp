#include "gui/editor/editor_device_view.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSvgRenderer>
#include <algorithm>

#include "base/strings.h"
#include "gui/editor/device_tab.h"
#include "gui/editor/editor_fp_select.h"
#include "gui/editor/editor_views.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/profile_form.h"
#include "gui/editor/summary.h"
#include "gui/kernels/install.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/frame_paint.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
namespace c = chromium;
using namespace editor_views;

namespace {

constexpr int kRowHeight = 34;

std::string Dims(const c::Opt<c::Dimensions>& d) { return ed::Str(d); }

Color FamilyColour(std::string_view family, bool dark) {
  struct Mark {
    std::string_view family;
    Color dark;
    Color light;
  };
  static constexpr Mark kMarks[] = {{"windows", Hex("#7292b8"), Hex("#4c6f9a")},
                                    {"macos", Hex("#a5acb5"), Hex("#697384")},
                                    {"linux", Hex("#b49b72"), Hex("#8b7147")},
                                    {"android", Hex("#7eaa82"), Hex("#5f8261")},
                                    {"ios", Hex("#938baa"), Hex("#706883")}};
  for (const Mark& m : kMarks) {
    if (m.family == family) return dark ? m.dark : m.light;
  }
  return dark ? kMarks[1].dark : kMarks[1].light;
}

// A floating list under its anchor that closes on a click elsewhere.
QFrame* Popup(QWidget* parent, const char* key, const KitStyle& style, int width) {
  auto* popup = new QFrame(parent, Qt::Popup | Qt::FramelessWindowHint);
  popup->setObjectName(key);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setFixedWidth(width);
  popup->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                           .arg(QString::fromLatin1(key), Css(style.colors.popover), Css(style.theme.border)));
  auto* column = new QVBoxLayout(popup);
  column->setContentsMargins(5, 0, 6, 5);
  column->setSpacing(0);
  return popup;
}

void ShowBelow(QFrame* popup, QWidget* anchor, bool at_end) {
  popup->adjustSize();
  OpenFitted(popup, anchor, at_end ? "bottom-end" : "bottom-start", 6);
  popup->show();
}

// A row of a popup list: a check mark box 14 wide, then the text.
class MenuItem : public Hovering<QAbstractButton> {
 public:
  MenuItem(const QString& text, bool checked, Color ink, Color check, const KitStyle& style, QWidget* parent)
      : Hovering<QAbstractButton>(parent), style_(style), ink_(ink), check_(check) {
    setText(text);
    setAccessibleName(text);
    setCheckable(true);
    setChecked(checked);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(32);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont f = font();
    f.setPixelSize(Px(style.font(0.9285714)));
    setFont(f);
  }
  QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text()) + 30, 32}; }

 protected:
  void nextCheckState() override {}
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isEnabled() && (hovered() || isDown())) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), 5, 5);
      p.fillPath(path, ToQColor(style_.colors.accent_soft));
    }
    if (isChecked()) p.drawPixmap(8, (height() - 14) / 2, icons::Check().Pixmap(QSize(14, 14), ToQColor(check_)));
    p.setPen(ToQColor(isEnabled() ? ink_ : style_.theme.text_muted));
    p.drawText(rect().adjusted(26, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               QFontMetrics(font()).elidedText(text(), Qt::ElideRight, width() - 30));
  }

 private:
  KitStyle style_;
  Color ink_;
  Color check_;
};

// A popup's scrolled list of rows, placed in the popup's column at most a
// height tall once its rows are in.
class PopupRows {
 public:
  PopupRows(QFrame* popup, const char* key, int top) : scroll_(new QScrollArea(popup)), host_(new QWidget()) {
    scroll_->setObjectName(key);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Transparent(scroll_);
    list_ = new QVBoxLayout(host_);
    list_->setContentsMargins(0, top, 0, 0);
    list_->setSpacing(0);
  }
  QWidget* host() const noexcept { return host_; }
  QVBoxLayout* list() const noexcept { return list_; }
  // A row keyed `key` laid out left to right.
  QHBoxLayout* Add(const std::string& key, int spacing, QWidget** row) {
    *row = new QWidget(host_);
    (*row)->setObjectName(Q(key));
    auto* layout = new QHBoxLayout(*row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    list_->addWidget(*row);
    return layout;
  }
  void Place(QVBoxLayout* column, int max_height) {
    scroll_->setWidget(host_);
    scroll_->setFixedHeight(std::min(max_height, host_->sizeHint().height()));
    column->addWidget(scroll_);
  }

 private:
  QScrollArea* scroll_;
  QWidget* host_;
  QVBoxLayout* list_ = nullptr;
};

// A small centred icon with a tooltip.
QLabel* Badge(QWidget* parent, const char* key, const icons::LineIcon& icon, int box, int size, Color colour,
              const std::string& tip) {
  auto* badge = new QLabel(parent);
  badge->setObjectName(key);
  badge->setFixedSize(box, box);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(icon.Pixmap(QSize(size, size), ToQColor(colour)));
  badge->setToolTip(Q(tip));
  badge->setAccessibleName(Q(tip));
  return badge;
}

// The kernel selector's trigger: the brand, "Chromium", the version and a
// chevron, in the accent.
class KernelTrigger : public Hovering<QAbstractButton> {
 public:
  KernelTrigger(const std::string& version, const KitStyle& style, QWidget* parent)
      : Hovering<QAbstractButton>(parent), version_(version), style_(style) {
    setObjectName("kernel-trigger");
    const std::string title = l::FpwidgetsLarkspire() + (version.empty() ? "" : " " + version);
    setAccessibleName(Q(l::FpwidgetsKernelVersion(title)));
    setToolTip(Q(title));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(196, 40);
  }
  void SetOpen(bool open) {
    open_ = open;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    PaintRoundedFrame(p, QRectF(rect()), 8, style_.colors.accent_softer, style_.theme.accent);
    PaintChromiumIcon(p, QRectF(12, 9, 22, 22), style_.theme.text);
    QFont f = font();
    f.setPixelSize(14);
    p.setFont(f);
    p.setPen(ToQColor(style_.theme.text));
    const int name_width = QFontMetrics(f).horizontalAdvance(Q(l::FpwidgetsLarkspire()));
    p.drawText(QRect(40, 0, name_width + 2, height()), Qt::AlignVCenter, Q(l::FpwidgetsLarkspire()));
    if (!version_.empty()) {
      p.setPen(ToQColor(style_.colors.accent_ink));
      p.drawText(QRect(40 + name_width + 8, 0, 58, height()), Qt::AlignVCenter,
                 QFontMetrics(f).elidedText(Q(version_), Qt::ElideRight, 58));
    }
    QPixmap chevron = icons::ChevronDown().Pixmap(QSize(16, 16), ToQColor(style_.colors.accent_ink));
    if (open_) chevron = chevron.transformed(QTransform().rotate(180));
    p.drawPixmap(width() - 26, 12, chevron);
  }

 private:
  std::string version_;
  KitStyle style_;
  bool open_ = false;
};

// A system tile's face: the accent border and tint while the family has a
// chosen key.
class Tile : public QFrame {
 public:
  Tile(const std::string& family, bool chosen, const KitStyle& style, QWidget* parent)
      : QFrame(parent), chosen_(chosen), style_(style) {
    setObjectName(Q(family));
    setFixedSize(93, 36);
  }
  bool chosen() const noexcept { return chosen_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    PaintRoundedFrame(
        p, QRectF(rect()), 8,
        chosen_ ? WithAlpha(style_.theme.accent, style_.theme.accent.a / 255.0 * 0.08) : style_.theme.surface,
        chosen_ ? style_.theme.accent : style_.colors.control_border);
  }

 private:
  bool chosen_;
  KitStyle style_;
};

class FamilyMark : public QWidget {
 public:
  FamilyMark(std::string_view family, Color colour, QWidget* parent)
      : QWidget(parent), brand_(family == "macos" ? "apple" : std::string(family)), colour_(colour) {
    setFixedSize(24, 24);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (const QSvgRenderer* svg = icons::Brand(brand_)) PaintSvg(p, QRectF(rect()), *svg, colour_);
  }

 private:
  std::string brand_;
  Color colour_;
};

// A box whose corner widget stays 8 from its right and 9 from its top.
class CornerBox : public QWidget {
 public:
  using QWidget::QWidget;
  void SetCorner(QWidget* corner) {
    corner_ = corner;
    corner_->raise();
    Place();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { Place(); }

 private:
  void Place() {
    if (corner_) corner_->move(width() - 8 - corner_->width(), 9);
  }
  QWidget* corner_ = nullptr;
};

// A button that draws only its children.
class PlainButton : public QAbstractButton {
 public:
  explicit PlainButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

// A read-only value in place of a choice.
QLabel* ValueChip(QWidget* parent, const KitStyle& style, const char* key, const std::string& text) {
  auto* chip = new QLabel(Q(text), parent);
  chip->setObjectName(key);
  chip->setStyleSheet(QStringLiteral("QLabel { font-size: %1px; font-weight: 500; padding: 8px 14px;"
                                     " border-radius: 7px; background: %2; color: %3; }")
                          .arg(Px(style.theme.font_size > 0 ? style.theme.font_size : 13))
                          .arg(Css(style.colors.control_muted), Css(style.theme.text)));
  chip->setFixedHeight(36);
  return chip;
}

QFrame* MutedBox(QWidget* parent, const KitStyle& style, const char* key, int radius) {
  auto* box = new QFrame(parent);
  box->setObjectName(key);
  box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: %3px; background: %4; }")
                         .arg(QString::fromLatin1(key), Css(style.colors.control_border))
                         .arg(radius)
                         .arg(Css(style.colors.control_muted)));
  return box;
}

QLabel* BoxText(QWidget* parent, const KitStyle& style, const char* key, const std::string& text, bool main) {
  auto* label = new QLabel(Q(text), parent);
  label->setObjectName(key);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  const double base = style.theme.font_size > 0 ? style.theme.font_size : 13;
  label->setStyleSheet(QStringLiteral("QLabel { border: none; background: transparent; font-size: %1px;"
                                      " font-weight: %2; color: %3; }")
                           .arg(Px(main ? base : base * 0.85714287))
                           .arg(main ? 600 : 400)
                           .arg(Css(main ? style.theme.text : style.theme.text_muted)));
  return label;
}

}  // namespace

EditorDeviceTab::EditorDeviceTab(ed::ProfileForm& form, std::function<void()> changed,
                                 std::function<void(const std::string&, bool)> prompt_download, QWidget* parent)
    : QWidget(parent), f_(form), changed_(std::move(changed)), prompt_download_(std::move(prompt_download)) {
  setObjectName("device-tab");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
}

EditorDeviceTab::~EditorDeviceTab() {
  // Before the children go: their destroyed signals would reach a tab half gone.
  for (QFrame* popup : {kernel_popup_, versions_popup_}) {
    if (!popup) continue;
    QObject::disconnect(popup, nullptr, this, nullptr);
    delete popup;
  }
}

void EditorDeviceTab::Reset() {
  ClosePopups();
  signature_.clear();
}

void EditorDeviceTab::ClosePopups() {
  CloseKernelList();
  versions_family_.clear();
  if (versions_popup_) {
    QObject::disconnect(versions_popup_, &QObject::destroyed, this, nullptr);
    versions_popup_->close();
    versions_popup_ = nullptr;
  }
}

// Closed at once: a rebuild in the same frame does not open it again.
void EditorDeviceTab::CloseKernelList() {
  if (!kernel_popup_) return;
  QObject::disconnect(kernel_popup_, &QObject::destroyed, this, nullptr);
  kernel_popup_->close();
  kernel_popup_ = nullptr;
  if (auto* t = dynamic_cast<KernelTrigger*>(kernel_trigger_)) t->SetOpen(false);
}

// What the rows offer: a change rebuilds them.
std::string EditorDeviceTab::Signature() const {
  const c::Fingerprint& fp = f_.fp;
  const std::optional<ed::DeviceDetails> device = f_.CurrentDevice();
  std::string s = ed::FingerprintKernelVersion(fp) + "|" + ed::FingerprintOS(fp) + "|" +
                  base::Join(f_.SelectedSystems(), ",") + "|" + base::Join(f_.kernels, ",") + "|" +
                  base::Join(f_.available, ",") + "|" + base::Join(f_.ua_versions, ",") + "|" +
                  (f_.catalog_loading ? "c" : "") + (f_.Disabled() ? "l" : "") + (f_.template_loading ? "t" : "") +
                  "|" + f_.busy + "|" + f_.KernelDownloadHint(ed::FingerprintKernelVersion(fp));
  if (device) s += "|" + device->MarketingModel + ed::DeviceTemplateText(*device);
  const auto frame = ed::DeviceTabFrameOf(fp, device ? &*device : nullptr, {});
  s += "|" + frame.cpu_chip + frame.ram_chip + (frame.cpu_choice ? "C" : "") + (frame.ram_choice ? "R" : "") +
       std::to_string(frame.cores) + std::to_string(frame.memory);
  for (const auto* mode : {&fp.screen.mode, &fp.screen.unit, &fp.gpu.mode, &fp.gpu.vendor, &fp.gpu.renderer,
                           &fp.hardware.device_name_mode, &fp.hardware.mac_address_mode}) {
    s += "|" + ed::Str(*mode);
  }
  s += "|" + std::string(frame.randomize ? "r" : "") + (f_.resolution_pending ? "p" : "") + "|" +
       Dims(fp.screen.system_resolution);
  if (ed::Str(fp.screen.mode) == "preset") s += "|" + Dims(fp.screen.value);
  for (const std::string& line : ed::UserAgentMetadataLines(fp.identity.client_hints)) s += "|" + line;
  return s;
}

void EditorDeviceTab::Refresh(const KitStyle& style) {
  style_ = style;
  const std::string signature = Signature();
  if (signature != signature_) {
    signature_ = signature;
    Build();
  }
  Update();
  if (!versions_family_.empty()) FillVersions();
}

QWidget* EditorDeviceTab::Row(const std::string& key, const std::string& label, QVBoxLayout** content,
                              QLabel** message) {
  QWidget* row = LabelledRow(this, style_, key, label, content);
  if (message) {
    *message = new QLabel(row);
    (*message)->setObjectName("message");
    (*message)->setWordWrap(true);
    (*message)->hide();
  }
  column_->addWidget(row);
  return row;
}

void EditorDeviceTab::Build() {
  const bool reopen_kernel = kernel_popup_ && kernel_popup_->isVisible();
  CloseKernelList();
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the tab at once, deleted later: a click inside may be running.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  kernel_trigger_ = nullptr;
  ua_ = nullptr;
  device_name_ = mac_address_ = screen_width_ = screen_height_ = nullptr;
  screen_row_ = nullptr;
  screen_message_ = nullptr;
  const bool locked = f_.Disabled();
  QVBoxLayout* content = nullptr;

  QLabel* hint = nullptr;
  Row("browser", l::ProfilesColBrowser(), &content, &hint);
  BuildKernel(content, locked);
  const std::string hint_text = f_.KernelDownloadHint(ed::FingerprintKernelVersion(f_.fp));
  if (!hint_text.empty()) {
    hint->setText(Q(hint_text));
    hint->setStyleSheet(QStringLiteral("color: #c28d34; font-size: %1px;").arg(Px(style_.font(11.0 / 14))));
    hint->show();
    content->addWidget(hint);
  }
  Row("system", l::ProfilesColSystem(), &content);
  BuildPlatforms(content, locked);
  Row("user_agent", l::ProfileformtabsUserAgent(), &content);
  BuildUserAgent(content, locked);
  Row("device", l::ProfilesColDevice(), &content);
  BuildTemplate(content);
  BuildHardware(locked);
  Row("resolution", l::ProfilesResolution(), &content);
  BuildResolution(content, locked);

  // WebGL metadata, or the local one in the real mode.
  Row("webgl", l::ProfileFormTabsWebGLMetadata(), &content);
  const bool real_gpu = ed::Str(f_.fp.gpu.mode) == "real";
  const auto shown = [](const std::string& text) { return base::TrimSpace(text).empty() ? "—" : text; };
  QFrame* gpu = MutedBox(this, style_, "webgl-metadata", 8);
  auto* gc = new QVBoxLayout(gpu);
  gc->setContentsMargins(16, 13, 16, 13);
  gc->setSpacing(4);
  gc->addWidget(BoxText(gpu, style_, "vendor",
                        shown(real_gpu ? l::ProfileFormTabsUseLocalWebGLLegacy() : ed::Str(f_.fp.gpu.vendor)), true));
  gc->addWidget(BoxText(gpu, style_, "renderer",
                        shown(real_gpu ? l::ProfileFormTabsProvidedByThisDevice() : ed::Str(f_.fp.gpu.renderer)),
                        false));
  content->addWidget(gpu);

  BuildTextRow("device_name", locked);
  BuildTextRow("mac_address", locked);
  column_->addStretch(1);
  RestyleAll(this, style_);
  if (reopen_kernel) OpenKernelList();
}

void EditorDeviceTab::BuildKernel(QVBoxLayout* content, bool locked) {
  auto* trigger = new KernelTrigger(ed::FingerprintKernelVersion(f_.fp), style_, this);
  trigger->setEnabled(!locked);
  QObject::connect(trigger, &QAbstractButton::clicked, this, [this] {
    if (kernel_popup_) {
      CloseKernelList();
    } else {
      OpenKernelList();
    }
  });
  kernel_trigger_ = trigger;
  content->addWidget(trigger, 0, Qt::AlignLeft);
}

void EditorDeviceTab::OpenKernelList() {
  if (!kernel_trigger_) return;
  const std::string current = ed::FingerprintKernelVersion(f_.fp);
  std::vector<std::string> candidates = {current};
  for (const auto* list : {&f_.ua_versions, &f_.kernels, &f_.available}) {
    candidates.insert(candidates.end(), list->begin(), list->end());
  }
  const std::optional<std::vector<std::string>> available =
      f_.kernel_platform.empty() ? std::nullopt : std::optional<std::vector<std::string>>(f_.available);
  kernels::KernelInstall* install = f_.install();
  const bool running = install && install->Running();
  const std::vector<ed::KernelRow> rows =
      ed::KernelRows(current, candidates, f_.kernels, available, running ? install->version : "");
  const bool locked = f_.Disabled();

  kernel_popup_ = Popup(this, "kernel-list", style_, 196);
  kernel_popup_->setAccessibleName(Q(l::LarkspireKernelVersion()));
  QObject::connect(kernel_popup_, &QObject::destroyed, this, [this] {
    kernel_popup_ = nullptr;
    if (auto* t = dynamic_cast<KernelTrigger*>(kernel_trigger_)) t->SetOpen(false);
  });
  auto* column = static_cast<QVBoxLayout*>(kernel_popup_->layout());
  auto* heading = new QLabel(Q(l::FpwidgetsLarkspireKernel()), kernel_popup_);
  heading->setObjectName("heading");
  heading->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; padding: 5px 8px 6px 8px;"
                                        " border-bottom: 1px solid %3;")
                             .arg(Css(style_.theme.text_muted))
                             .arg(Px(style_.font(0.85714287)))
                             .arg(Css(style_.theme.border)));
  column->addWidget(heading);
  PopupRows list(kernel_popup_, "kernel-rows", 2);
  for (const ed::KernelRow& r : rows) {
    QWidget* row = nullptr;
    QHBoxLayout* rr = list.Add(r.version, 2, &row);
    row->setFixedHeight(kRowHeight);
    auto* item =
        new MenuItem(Q("Chrome " + r.version), r.current, r.installed ? style_.theme.text : style_.theme.text_muted,
                     style_.theme.accent, style_, row);
    item->setObjectName("select");
    item->setEnabled(!locked);
    QObject::connect(item, &QAbstractButton::clicked, this, [this, r] {
      CloseKernelList();
      if (r.installed) {
        if (!r.current) f_.SelectKernel(r.version);
      } else {
        prompt_download_(r.version, r.downloadable);
      }
      changed_();
    });
    rr->addWidget(item, 1);
    if (!r.installed) {
      if (r.installing) {
        const kernels::KernelProgressText progress =
            kernels::KernelProgress(install->job ? &*install->job : nullptr, install->starting);
        const std::string label = l::FpwidgetsViewChromeProgress(r.version, progress.label, progress.percent);
        auto* button = new Button("progress", Q(std::to_string(progress.percent) + "%"), nullptr, kButtonLink, row);
        button->SetBusy(false);
        button->setToolTip(Q(label));
        button->setAccessibleName(Q(label));
        QObject::connect(button, &QAbstractButton::clicked, this, [this] {
          if (kernels::KernelInstall* job = f_.install()) job->open = true;
          CloseKernelList();
          changed_();
        });
        rr->addWidget(new LoadingIndicator(13, style_.theme.accent, row));
        rr->addWidget(button);
      } else if (!r.downloadable) {
        rr->addWidget(Badge(row, "unavailable", icons::Download(), 28, 15, style_.theme.text_muted,
                            l::FpwidgetsNoLarkspirePackageIsAvailableForThisPlatformInstall(r.version)));
      } else {
        auto* download =
            new IconButton("download", icons::Download(), Q(l::FpwidgetsDownloadChromeKernel(r.version)), 15, row);
        download->SetDisabled(locked || running);
        QObject::connect(download, &QAbstractButton::clicked, this, [this, version = r.version] {
          CloseKernelList();
          prompt_download_(version, std::find(f_.available.begin(), f_.available.end(), version) != f_.available.end());
          changed_();
        });
        rr->addWidget(download);
      }
    }
  }
  if (rows.empty()) {
    auto* empty = new QLabel(Q(l::FpwidgetsNoInstalledOrDownloadableKernelsAvailable()), list.host());
    empty->setObjectName("empty");
    empty->setWordWrap(true);
    empty->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; padding: 8px;")
                             .arg(Css(style_.theme.text_muted))
                             .arg(Px(style_.font(0.85714287))));
    list.list()->addWidget(empty);
  }
  list.Place(column, 265);
  RestyleAll(kernel_popup_, style_);
  if (auto* t = dynamic_cast<KernelTrigger*>(kernel_trigger_)) t->SetOpen(true);
  ShowBelow(kernel_popup_, kernel_trigger_, false);
}

void EditorDeviceTab::BuildPlatforms(QVBoxLayout* content, bool locked) {
  auto* group = new QWidget(this);
  group->setObjectName("platforms");
  group->setAccessibleName(Q(l::ProfilesColSystem()));
  group->setMaximumWidth(513);
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  const std::vector<std::string> selected = f_.SelectedSystems();
  const std::string kernel = ed::FingerprintKernelVersion(f_.fp);
  const auto binding = f_.KernelBinding();
  const c::Binding* bound = binding ? &*binding : nullptr;
  for (const ed::OSFamily& family : ed::OSFamilies()) {
    const std::string id(family.id);
    bool chosen = false;
    for (const std::string& k : selected) chosen = chosen || k.starts_with(id + ":");
    const bool compatible_all = ed::IsCompatibleSystemVersion(id + ":all", kernel, bound);
    auto* tile = new Tile(id, chosen, style_, group);
    auto* tr = new QHBoxLayout(tile);
    tr->setContentsMargins(0, 0, 2, 0);
    tr->setSpacing(0);
    auto* face = new CheckBox(QString(), tile);
    face->setObjectName("check");
    face->setAccessibleName(Q(std::string(family.label)));
    face->setChecked(chosen);
    auto* button = new PlainButton(tile);
    button->setObjectName("main");
    button->setAccessibleName(Q(std::string(family.label)));
    button->setToolTip(Q(std::string(family.label)));
    auto* br = new QHBoxLayout(button);
    br->setContentsMargins(12, 0, 0, 0);
    br->setSpacing(7);
    br->addWidget(face, 0, Qt::AlignVCenter);
    br->addWidget(new FamilyMark(family.id, FamilyColour(family.id, style_.theme.dark), button), 0, Qt::AlignVCenter);
    br->addStretch(1);
    const bool disabled = locked || (!chosen && !compatible_all);
    face->setEnabled(!disabled);
    button->setEnabled(!disabled);
    const auto toggle = [this, id] {
      if (f_.Disabled()) return;
      f_.SelectSystems(ed::ToggleFamily(f_.SelectedSystems(), id));
      changed_();
    };
    QObject::connect(face, &QAbstractButton::clicked, this, toggle);
    QObject::connect(button, &QAbstractButton::clicked, this, toggle);
    if (disabled) button->setCursor(Qt::ArrowCursor);
    tr->addWidget(button, 1);
    auto* versions = new IconButton("versions", icons::ChevronDown(), Q(l::FpwidgetsVersion(family.label)), 16, tile);
    versions->setFixedSize(32, 24);
    versions->SetDisabled(locked);
    QObject::connect(versions, &QAbstractButton::clicked, this, [this, id] {
      if (versions_family_ == id) {
        ClosePopups();
      } else {
        OpenVersions(id);
      }
    });
    tr->addWidget(versions, 0, Qt::AlignVCenter);
    row->addWidget(tile);
  }
  row->addStretch(1);
  content->addWidget(group, 0, Qt::AlignLeft);
}

void EditorDeviceTab::OpenVersions(const std::string& family) {
  ClosePopups();
  versions_family_ = family;
  versions_signature_.clear();
  FillVersions();
}

// The open family's version list, remade when its rows change.
void EditorDeviceTab::FillVersions() {
  if (versions_popup_ && !versions_popup_->isVisible()) {
    ClosePopups();  // dismissed
    return;
  }
  const ed::OSFamily* family = ed::FindOSFamily(versions_family_);
  QWidget* tile = family ? findChild<QWidget*>(Q(versions_family_)) : nullptr;
  QWidget* anchor = tile ? tile->findChild<QWidget*>("versions") : nullptr;
  if (!anchor) return;
  const std::string id = versions_family_;
  const std::string label(family->label);
  const std::vector<std::string> selected = f_.SelectedSystems();
  std::vector<std::string> own;
  for (const std::string& k : selected) {
    if (k.starts_with(id + ":")) own.push_back(k);
  }
  const bool all = std::find(own.begin(), own.end(), id + ":all") != own.end();
  const std::string kernel = ed::FingerprintKernelVersion(f_.fp);
  const bool locked = f_.Disabled();
  const std::string signature = base::Join(own, ",") + "|" + kernel + (locked ? "l" : "");
  if (versions_popup_ && signature == versions_signature_) return;
  versions_signature_ = signature;
  const auto binding = f_.KernelBinding();
  const c::Binding* bound = binding ? &*binding : nullptr;

  if (versions_popup_) {
    // Remade over the new rows.
    QObject::disconnect(versions_popup_, &QObject::destroyed, this, nullptr);
    versions_popup_->close();
    versions_popup_ = nullptr;
  }
  versions_popup_ = Popup(this, "version-list", style_, 184);
  versions_popup_->setAccessibleName(Q(l::FpwidgetsVersion(label)));
  QObject::connect(versions_popup_, &QObject::destroyed, this, [this] {
    versions_popup_ = nullptr;
    versions_family_.clear();
  });
  auto* column = static_cast<QVBoxLayout*>(versions_popup_->layout());
  column->setContentsMargins(5, 0, 5, 5);
  auto* heading = new QLabel(Q(label + " " + l::KernelsColVersion()), versions_popup_);
  heading->setObjectName("heading");
  heading->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; padding: 7px 9px;")
                             .arg(Css(style_.theme.text_muted))
                             .arg(Px(style_.font(0.85714287))));
  column->addWidget(heading);
  PopupRows list(versions_popup_, "version-rows", 0);
  for (std::string_view v : family->versions) {
    const std::string version(v);
    const std::string key = id + ":" + version;
    const bool checked = version == "all" ? all : !all && std::find(own.begin(), own.end(), key) != own.end();
    const bool compatible = ed::IsCompatibleSystemVersion(key, kernel, bound);
    QWidget* row = nullptr;
    QHBoxLayout* rr = list.Add(version, 4, &row);
    auto* item = new MenuItem(Q(version == "all" ? l::AllSystemVersions(label) : label + " " + version), checked,
                              style_.theme.text, style_.colors.accent_ink, style_, row);
    item->setObjectName("item");
    item->setEnabled(!locked && (compatible || checked));
    QObject::connect(item, &QAbstractButton::clicked, this, [this, id, version] {
      if (f_.Disabled()) return;
      const std::vector<std::string> keys = f_.SelectedSystems();
      f_.SelectSystems(version == "all" ? ed::ToggleAllVersions(keys, id) : ed::ToggleVersion(keys, id, version));
      changed_();
    });
    rr->addWidget(item, 1);
    if (!compatible) {
      rr->addWidget(Badge(row, "incompatible", icons::CircleAlert(), 26, 15, style_.theme.warning,
                          ed::UnavailableVersionReason(id, label, version, kernel, bound,
                                                       [this](const base::Error& e) { return f_.ErrorText(e); })));
    }
  }
  list.Place(column, 340);
  RestyleAll(versions_popup_, style_);
  ShowBelow(versions_popup_, anchor, true);
}

void EditorDeviceTab::BuildUserAgent(QVBoxLayout* content, bool locked) {
  auto* box = new CornerBox(this);
  box->setObjectName("ua-box");
  box->setMinimumHeight(52);
  auto* bc = new QVBoxLayout(box);
  bc->setContentsMargins(0, 0, 0, 0);
  ua_ = EditorArea("ua", l::ProfileFormTabsGeneratedAfterSelectingASystemAndKernel(), 52, true, box);
  ua_->setAccessibleName(Q(l::ProfileformtabsUserAgent()));
  ua_->setStyleSheet(InputStyle(style_) + QStringLiteral(" QPlainTextEdit { padding: 6px 38px 6px 10px; }"));
  ua_->setEnabled(!locked);
  QObject::connect(ua_, &QPlainTextEdit::textChanged, this, [this] {
    if (syncing_ || f_.Disabled()) return;
    const std::string text = ua_->toPlainText().toStdString();
    ed::WriteReset(f_.fp, [&](c::Fingerprint& fp) {
      fp.identity.user_agent = text;
      fp.identity.client_hints = std::nullopt;
    });
    changed_();
  });
  bc->addWidget(ua_);
  std::string tip = "User-Agent";
  for (const std::string& line : ed::UserAgentMetadataLines(f_.fp.identity.client_hints)) tip += "\n" + line;
  QLabel* info = Badge(box, "ua-info", icons::Info(), 20, 14, style_.theme.text_muted, tip);
  info->setAccessibleName(Q(l::ProfileFormTabsViewUserAgentPlatformDetails()));
  box->SetCorner(info);
  content->addWidget(box);
}

void EditorDeviceTab::BuildTemplate(QVBoxLayout* content) {
  const std::optional<ed::DeviceDetails> device = f_.CurrentDevice();
  if (device) {
    QFrame* card = MutedBox(this, style_, "device-template", 8);
    card->setMaximumWidth(680);
    auto* cc = new QVBoxLayout(card);
    cc->setContentsMargins(16, 13, 16, 13);
    cc->setSpacing(4);
    cc->addWidget(BoxText(card, style_, "model", device->MarketingModel, true));
    cc->addWidget(BoxText(card, style_, "details", ed::DeviceTemplateText(*device), false));
    content->addWidget(card);
    return;
  }
  QFrame* row = MutedBox(this, style_, "device-template", 6);
  auto* rr = new QHBoxLayout(row);
  rr->setContentsMargins(10, 8, 10, 8);
  rr->setSpacing(8);
  const std::string text = f_.template_loading ? l::ProfileFormTabsLoadingDeviceInformation()
                                               : l::ProfileFormTabsNoDeviceTemplateGenerateANewFingerprintFirst();
  if (f_.template_loading) {
    auto* spinner = new LoadingIndicator(14, std::nullopt, row);
    spinner->setAccessibleName(Q(text));
    rr->addWidget(spinner);
  }
  rr->addWidget(BoxText(row, style_, "details", text, false), 1);
  content->addWidget(row);
}

void EditorDeviceTab::BuildHardware(bool locked) {
  const std::optional<ed::DeviceDetails> device = f_.CurrentDevice();
  const ed::DeviceDetails* d = device ? &*device : nullptr;
  const ed::DeviceTabFrame frame = ed::DeviceTabFrameOf(f_.fp, d, {});
  QVBoxLayout* content = nullptr;
  const auto choose = [this](ed::HardwareChoice choice) {
    if (choice.option) {
      f_.SelectHardwareOption(*choice.option);
    } else {
      f_.err = choice.error;
    }
  };

  // A hardware figure: a segment of the template's choices, or its value alone.
  auto figure = [&](const char* key, const char* chip_key, const char* label, bool choice,
                    const std::vector<std::int64_t>& values, std::int64_t current,
                    const std::function<std::string(std::int64_t)>& text,
                    std::function<ed::HardwareChoice(const std::string&)> pick, const std::string& chip) {
    Row(key, label, &content);
    if (choice) {
      std::vector<std::pair<std::string, std::string>> options;
      for (std::int64_t n : values) options.emplace_back(std::to_string(n), text(n));
      content->addWidget(OptionSegment(this, key, std::to_string(current), options, locked,
                                       [this, choose, pick = std::move(pick)](const std::string& v) {
                                         if (f_.Disabled()) return;
                                         choose(pick(v));
                                         changed_();
                                       }),
                         0, Qt::AlignLeft);
    } else {
      content->addWidget(ValueChip(this, style_, chip_key, chip), 0, Qt::AlignLeft);
    }
  };
  // The choices are made after this frame: they keep their own copy of the
  // device, not a pointer into this one.
  figure(
      "cpu", "cpu-value", "CPU", frame.cpu_choice, frame.cpu_options, d ? d->CPUCores : 0,
      [](std::int64_t n) { return l::ProfileFormTabsCores(n); },
      [device](const std::string& v) { return ed::ChooseCPUCores(device ? &*device : nullptr, v); }, frame.cpu_chip);
  figure(
      "ram", "ram-value", "RAM", frame.ram_choice, frame.memory_options, d ? d->PhysicalMemoryGB : 0,
      [](std::int64_t n) { return std::to_string(n) + " GB"; },
      [device](const std::string& v) { return ed::ChoosePhysicalMemory(device ? &*device : nullptr, v); },
      frame.ram_chip);
}

void EditorDeviceTab::BuildResolution(QVBoxLayout* content, bool locked) {
  const std::string mode = ed::Str(f_.fp.screen.mode);
  content->addWidget(
      OptionSegment(this, "resolution", mode,
                    {{"real", l::ProfilesRealValue()}, {"preset", l::FpdataPreset()}, {"custom", l::FpdataCustom()}},
                    locked,
                    [this](const std::string& v) {
                      if (f_.Disabled()) return;
                      ed::ResolutionState state{f_.resolution_pending, f_.resolution_draft};
                      ed::ChangeResolutionMode(f_.fp, state, v);
                      f_.resolution_pending = state.pending;
                      f_.resolution_draft = state.draft;
                      changed_();
                    }),
      0, Qt::AlignLeft);
  if (mode == "custom") {
    screen_row_ = new QFrame(this);
    screen_row_->setObjectName("screen-size");
    screen_row_->setFixedSize(358, 40);
    auto* r = new QHBoxLayout(screen_row_);
    r->setContentsMargins(1, 1, 1, 1);
    r->setSpacing(0);
    const auto input = [&](const std::string& label) {
      auto* edit = new QLineEdit(screen_row_);
      edit->setObjectName(Q(label));
      edit->setAccessibleName(Q(label));
      edit->setPlaceholderText(QStringLiteral("1~9999"));
      edit->setFixedHeight(38);
      edit->setEnabled(!locked);
      edit->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; padding: 0 15px;"
                                         " color: %1; font-size: %2px; }")
                              .arg(Css(style_.theme.text))
                              .arg(Px(style_.theme.font_size > 0 ? style_.theme.font_size : 13)));
      QObject::connect(edit, &QLineEdit::textEdited, this, [this] {
        if (f_.Disabled()) return;
        const std::string text = screen_width_->text().toStdString() + "x" + screen_height_->text().toStdString();
        ed::ResolutionState state{f_.resolution_pending, f_.resolution_draft};
        ed::TypeResolution(f_.fp, state, text);
        f_.resolution_pending = state.pending;
        f_.resolution_draft = state.draft;
        changed_();
      });
      r->addWidget(edit, 1);
      return edit;
    };
    screen_width_ = input(l::FpwidgetsScreenWidth());
    auto* times = new QLabel(screen_row_);
    times->setPixmap(icons::X().Pixmap(QSize(15, 15), ToQColor(style_.theme.text_muted)));
    r->addWidget(times);
    screen_height_ = input(l::FpwidgetsScreenHeight());
    content->addWidget(screen_row_, 0, Qt::AlignLeft);
    screen_message_ = new QLabel(this);
    screen_message_->setObjectName("screen-message");
    screen_message_->setStyleSheet(QStringLiteral("color: #ff4d4f; font-size: %1px;").arg(Px(style_.font(12.0 / 14))));
    content->addWidget(screen_message_);
  } else if (mode == "preset") {
    ed::ResolutionState state{f_.resolution_pending, f_.resolution_draft};
    auto* select = new EditorFpSelect("resolution", l::EmbeddedFingerprintPresets().Resolutions,
                                      l::ProfileFormTabsPresetResolution(), this);
    select->SetValue(Dims(f_.fp.screen.value), ed::PresetResolutionPlaceholder(f_.fp, state));
    select->SetDisabled(locked);
    select->Restyle(style_);
    select->OnPicked([this](const std::string& v) {
      if (f_.Disabled() || v.empty()) return;
      ed::ResolutionState state{f_.resolution_pending, f_.resolution_draft};
      ed::PickResolutionPreset(f_.fp, state, v);
      f_.resolution_pending = state.pending;
      f_.resolution_draft = state.draft;
      changed_();
    });
    content->addWidget(select, 0, Qt::AlignLeft);
  }
}

// The device name and MAC address rows: the real or custom mode and, while
// custom, the value with its re-roll.
void EditorDeviceTab::BuildTextRow(const std::string& key, bool locked) {
  const bool name = key == "device_name";
  const c::Fingerprint& fp = f_.fp;
  const std::string mode = ed::Str(name ? fp.hardware.device_name_mode : fp.hardware.mac_address_mode);
  const bool randomize = fp.generation.randomize_on_launch.value_or(false);
  const bool disabled = locked || (randomize && mode != "real");
  QVBoxLayout* content = nullptr;
  Row(key, name ? l::FpdataDeviceName() : l::LaunchcheckMACAddress(), &content);
  content->addWidget(OptionSegment(this, key + "_mode", mode,
                                   {{"real", l::ProfilesRealValue()}, {"custom", l::FpdataCustom()}}, disabled,
                                   [this, name](const std::string& v) {
                                     if (f_.Disabled()) return;
                                     ed::WriteSeedBlank(f_.fp, [&](c::Fingerprint& copy) {
                                       (name ? copy.hardware.device_name_mode : copy.hardware.mac_address_mode) = v;
                                     });
                                     changed_();
                                   }),
                     0, Qt::AlignLeft);
  if (mode != "custom") return;
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  auto* input = new QLineEdit(this);
  input->setObjectName(Q(key));
  input->setAccessibleName(Q(key));
  input->setPlaceholderText(Q(name ? l::ProfileFormTabsEnterADeviceName() : std::string("00:00:00:00:00:00")));
  input->setFixedHeight(36);
  input->setEnabled(!disabled);
  input->setStyleSheet(InputStyle(style_) +
                       QStringLiteral(" QLineEdit { font-size: %1px; }").arg(Px(style_.font(0.9285714))));
  QObject::connect(input, &QLineEdit::textEdited, this, [this, name](const QString& text) {
    if (f_.Disabled()) return;
    ed::WriteSeedBlank(f_.fp, [&](c::Fingerprint& copy) {
      (name ? copy.hardware.device_name : copy.hardware.mac_address) = text.toStdString();
    });
    changed_();
  });
  row->addWidget(input, 1);
  auto* reroll = new IconButton(
      "random-" + key, icons::RefreshCw(),
      Q(name ? l::ProfileFormTabsRandomizeDeviceName() : l::ProfileFormTabsRandomizeMACAddress()), 16, this);
  reroll->SetBusy(f_.busy == key);
  reroll->SetDisabled(disabled);
  QObject::connect(reroll, &QAbstractButton::clicked, this, [this, key] {
    f_.RandomField(key, "");
    changed_();
  });
  row->addWidget(reroll);
  content->addLayout(row);
  (name ? device_name_ : mac_address_) = input;
}

// The values that change without a rebuild: the typed texts.
void EditorDeviceTab::Update() {
  syncing_ = true;
  const c::Fingerprint& fp = f_.fp;
  const auto sync = [](QLineEdit* edit, const std::string& text) {
    if (edit && !edit->hasFocus() && edit->text().toStdString() != text) edit->setText(Q(text));
  };
  if (ua_) {
    const std::string text = ed::Str(fp.identity.user_agent);
    if (ua_->toPlainText().toStdString() != text) ua_->setPlainText(Q(text));
  }
  sync(device_name_, ed::Str(fp.hardware.device_name));
  sync(mac_address_, ed::Str(fp.hardware.mac_address));
  if (screen_width_) {
    const std::string text = f_.resolution_draft.value_or(Dims(fp.screen.value));
    const auto [w, h] = ed::ParseResolution(text);
    sync(screen_width_, w);
    sync(screen_height_, h);
    const auto [werr, herr] = ed::ResolutionErrors(text);
    const std::string message = !base::TrimSpace(werr).empty() ? werr : herr;
    screen_message_->setText(Q(message));
    screen_message_->setVisible(!base::TrimSpace(message).empty());
    screen_row_->setStyleSheet(QStringLiteral("QFrame#screen-size { border: 1px solid %1; border-radius: 8px;"
                                              " background: %2; }")
                                   .arg(message.empty() ? Css(style_.colors.control_border) : QStringLiteral("#ff4d4f"),
                                        Css(style_.theme.surface)));
  }
  syncing_ = false;
}

}  // namespace wrenmoor::gui
