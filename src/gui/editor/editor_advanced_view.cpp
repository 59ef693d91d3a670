#include "gui/editor/editor_advanced_view.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <algorithm>

#include "base/strings.h"
#include "gui/editor/editor_views.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/larkfp.h"
#include "gui/editor/profile_form.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
namespace c = chromium;
using namespace editor_views;

std::vector<std::pair<std::string, std::string>> CacheTypes() {
  return {{"cookie", "Cookie"},
          {"password", l::CommonPassword()},
          {"bookmarks", l::ProfileFormTabsBookmarks()},
          {"localstorage", "Local Storage"},
          {"indexeddb", "IndexedDB"},
          {"extension", l::ProfileFormTabsExtensionData()},
          {"history", l::ProfileFormTabsHistory()},
          {"cache", l::ProfileFormTabsCacheFiles()}};
}

EditorAdvancedTab::EditorAdvancedTab(ed::ProfileForm& form, QWidget* camera_card,
                                     std::function<void()> invalidate_camera, std::function<void()> changed,
                                     QWidget* parent)
    : QWidget(parent),
      f_(form),
      camera_card_(camera_card),
      invalidate_camera_(std::move(invalidate_camera)),
      changed_(std::move(changed)) {
  setObjectName("advanced-tab");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  camera_card_->setParent(this);
  camera_card_->hide();
}

// What the rows offer: a change rebuilds them.
std::string EditorAdvancedTab::Signature() const {
  const c::LaunchSettings& a = f_.settings.advanced;
  std::string s = a.browser_settings_mode + "|" + a.clear_cache_mode + "|" + base::Join(a.clear_cache_types, ",");
  for (const c::Opt<bool>* b :
       {&a.open_google_api, &a.virtual_camera, &a.restore_tabs, &a.disable_video, &a.disable_image, &a.clear_storage}) {
    s += b->has_value() ? (**b ? "1" : "0") : "-";
  }
  const c::Fingerprint& fp = f_.fp;
  s += "|" + ed::Str(fp.features.port_scan_protection) + "|" + ed::Str(fp.features.hardware_acceleration) + "|" +
       (f_.Disabled() ? "l" : "");
  return s;
}

void EditorAdvancedTab::Refresh(const KitStyle& style) {
  style_ = style;
  const std::string signature = Signature();
  if (signature != signature_) {
    signature_ = signature;
    Build();
  }
  Update();
}

QFont EditorAdvancedTab::SwitchFont(QFont font) const {
  font.setPixelSize(Px(style_.font(0.928571)));
  return font;
}

// A check box bound to one of the launch switches.
QWidget* EditorAdvancedTab::Switch(QWidget* parent, const std::string& key, const std::string& label,
                                   c::Opt<bool> c::LaunchSettings::*member, bool absent, bool locked) {
  auto* box = new CheckBox(Q(label), parent);
  box->setObjectName(Q(key));
  box->setChecked((f_.settings.advanced.*member).value_or(absent));
  box->setEnabled(!locked);
  box->setFont(SwitchFont(box->font()));
  QObject::connect(box, &QAbstractButton::clicked, this, [this, member](bool on) {
    if (f_.Disabled()) return;
    f_.settings.advanced.*member = on;
    changed_();
  });
  return box;
}

void EditorAdvancedTab::Build() {
  camera_card_->setParent(this);  // kept across the rebuild
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the tab at once, deleted later: a click inside may be running.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  ports_ = nullptr;
  args_ = nullptr;
  image_size_ = nullptr;
  const bool locked = f_.Disabled();
  const c::Fingerprint fp = f_.fp;  // the frame's copy: edits go to the form
  QVBoxLayout* content = nullptr;

  column_->addWidget(LabelledRow(this, style_, "browser_settings", l::ProfileFormTabsBrowserSettings(), &content));
  BuildBrowserSettings(content, locked);

  column_->addWidget(LabelledRow(this, style_, "port_scan_protection", l::FpdataPortScanProtection(), &content));
  content->addWidget(OptionSegment(this, "port_scan_protection", ed::Str(fp.features.port_scan_protection),
                                   {{"on", l::FpdataOn()}, {"off", l::CommonClose()}}, locked,
                                   [this](const std::string& v) {
                                     if (f_.Disabled()) return;
                                     c::Fingerprint patch;
                                     patch.features.port_scan_protection = v;
                                     f_.fp = ed::MergeFingerprint(f_.fp, patch);
                                     changed_();
                                   }),
                     0, Qt::AlignLeft);
  if (ed::Str(fp.features.port_scan_protection) == "on") {
    ports_ = new QLineEdit(this);
    ports_->setObjectName("ports");
    ports_->setPlaceholderText(Q(l::ProfileFormTabsAllowedPortsSeparatedByCommas()));
    ports_->setFixedHeight(36);
    ports_->setEnabled(!locked);
    ports_->setStyleSheet(InputStyle(style_) +
                          QStringLiteral(" QLineEdit { font-size: %1px; }").arg(Px(style_.font(0.9285714))));
    QObject::connect(ports_, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (f_.Disabled()) return;
      // Set directly: the merge would drop an emptied text.
      f_.fp.features.allow_scan_ports = text.toStdString();
      changed_();
    });
    content->addWidget(ports_);
  }

  column_->addWidget(LabelledRow(this, style_, "hardware_acceleration", l::FpdataHardwareAcceleration(), &content));
  content->addWidget(
      OptionSegment(this, "hardware_acceleration", ed::Str(fp.features.hardware_acceleration),
                    {{"default", l::FpdataDefault()}, {"on", l::FpdataOn()}, {"off", l::CommonClose()}}, locked,
                    [this](const std::string& v) {
                      if (f_.Disabled()) return;
                      c::Fingerprint patch;
                      patch.features.hardware_acceleration = v;
                      f_.fp = ed::MergeFingerprint(f_.fp, patch);
                      changed_();
                    }),
      0, Qt::AlignLeft);

  column_->addWidget(LabelledRow(this, style_, "launch_args", l::ProfileFormTabsLaunchArguments(), &content));
  args_ = EditorArea("args", l::ProfileformtabsFlagValue(), 72, true, this);
  args_->setStyleSheet(InputStyle(style_));
  args_->setEnabled(!locked);
  QObject::connect(args_, &QPlainTextEdit::textChanged, this, [this] {
    if (syncing_ || f_.Disabled()) return;
    // Set directly: an emptied text is an empty, present map.
    f_.fp.features.launch_args = ed::LaunchArgsPointer(args_->toPlainText().toStdString());
    changed_();
  });
  content->addWidget(args_);
  column_->addStretch(1);
  RestyleAll(this, style_);
}

void EditorAdvancedTab::BuildBrowserSettings(QVBoxLayout* content, bool locked) {
  const bool custom = f_.settings.advanced.browser_settings_mode == "custom";
  content->addWidget(OptionSegment(this, "browser_settings_mode", custom ? "custom" : "default",
                                   {{"default", l::FpdataDefault()}, {"custom", l::FpdataCustom()}}, locked,
                                   [this](const std::string& v) {
                                     if (f_.Disabled()) return;
                                     if (v == "custom") {
                                       f_.settings.advanced = ed::CustomBrowserSettings(f_.settings.advanced);
                                     } else {
                                       f_.settings.advanced.browser_settings_mode = "default";
                                       invalidate_camera_();
                                     }
                                     changed_();
                                   }),
                     0, Qt::AlignLeft);
  if (!custom) return;
  const c::LaunchSettings& a = f_.settings.advanced;
  const QString muted =
      QStringLiteral("color: %1; font-size: %2px;").arg(Css(style_.theme.text_muted)).arg(Px(style_.font(0.785714)));
  auto* panel = new QFrame(this);
  panel->setObjectName("browser-switches");
  panel->setStyleSheet(QStringLiteral("QFrame#browser-switches { background: %1; border: 1px solid %2;"
                                      " border-radius: 6px; }")
                           .arg(Css(style_.colors.control_muted), Css(style_.theme.border)));
  auto* pc = new QVBoxLayout(panel);
  pc->setContentsMargins(13, 13, 13, 13);
  pc->setSpacing(12);
  pc->addWidget(Switch(panel, "open_google_api", l::ProfileFormTabsGoogleServices(),
                       &c::LaunchSettings::open_google_api, false, locked),
                0, Qt::AlignLeft);
  auto* camera = new QHBoxLayout();
  camera->setSpacing(10);
  camera->addWidget(Switch(panel, "virtual_camera", l::ProfileFormTabsVirtualCamera(),
                           &c::LaunchSettings::virtual_camera, false, locked),
                    0, Qt::AlignVCenter);
  auto* hint = new QLabel(Q(l::ProfileFormTabsVirtualCameraHint()), panel);
  hint->setObjectName("virtual-camera-hint");
  hint->setStyleSheet(muted);
  camera->addWidget(hint, 0, Qt::AlignVCenter);
  camera->addStretch(1);
  pc->addLayout(camera);
  camera_card_->setParent(panel);
  pc->addWidget(camera_card_);
  pc->addWidget(Switch(panel, "openfb_tab", l::ProfileFormTabsRestorePreviousTabs(), &c::LaunchSettings::restore_tabs,
                       true, locked),
                0, Qt::AlignLeft);
  pc->addWidget(Switch(panel, "disable_video", l::ProfileFormTabsBlockVideoLoading(), &c::LaunchSettings::disable_video,
                       false, locked),
                0, Qt::AlignLeft);

  auto* image = new QHBoxLayout();
  image->setSpacing(10);
  image->addWidget(Switch(panel, "disable_image", l::ProfileFormTabsBlockImageLoading(),
                          &c::LaunchSettings::disable_image, false, locked),
                   0, Qt::AlignVCenter);
  image_size_ = new QDoubleSpinBox(panel);
  image_size_->setObjectName("image-size");
  image_size_->setAccessibleName(Q(l::ProfileFormTabsImageSizeThreshold()));
  image_size_->setRange(0, 2048);
  image_size_->setSingleStep(1);
  image_size_->setDecimals(0);
  image_size_->setFixedWidth(150);
  image_size_->setEnabled(!locked && a.disable_image.value_or(false));
  QObject::connect(image_size_, &QDoubleSpinBox::valueChanged, this, [this](double value) {
    if (syncing_ || f_.Disabled()) return;
    f_.settings.advanced.image_size = value;
    changed_();
  });
  image->addWidget(image_size_);
  auto* kb = new QLabel(Q(l::ProfileFormTabsKBOrLarger()), panel);
  kb->setStyleSheet(muted);
  image->addWidget(kb);
  image->addStretch(1);
  pc->addLayout(image);
  pc->addWidget(Switch(panel, "del_slow_storage_switch", l::ProfileFormTabsClearCacheBeforeLaunch(),
                       &c::LaunchSettings::clear_storage, false, locked),
                0, Qt::AlignLeft);

  if (a.clear_storage.value_or(false)) {
    auto* box = new QFrame(panel);
    box->setObjectName("clear-cache");
    box->setStyleSheet(QStringLiteral("QFrame#clear-cache { border: 1px solid %1; border-radius: 6px; }")
                           .arg(Css(style_.theme.border)));
    auto* bc = new QVBoxLayout(box);
    bc->setContentsMargins(12, 12, 12, 12);
    bc->setSpacing(12);
    auto* radios = new QHBoxLayout();
    radios->setSpacing(20);
    const std::string shown = base::TrimSpace(a.clear_cache_mode).empty() ? "all" : a.clear_cache_mode;
    auto* group = new QButtonGroup(box);
    for (const auto& [value, label] : std::vector<std::pair<std::string, std::string>>{{"all", l::ExtensionsTabAll()},
                                                                                       {"custom", l::FpdataCustom()}}) {
      auto* radio = new QRadioButton(Q(label), box);
      radio->setObjectName(Q("cache-mode-" + value));
      radio->setChecked(shown == value);
      radio->setEnabled(!locked);
      radio->setFont(SwitchFont(radio->font()));
      ProfilePointer(radio);
      group->addButton(radio);
      QObject::connect(radio, &QAbstractButton::clicked, this, [this, value] {
        if (f_.Disabled() || f_.settings.advanced.clear_cache_mode == value) return;
        f_.settings.advanced.clear_cache_mode = value;
        changed_();
      });
      radios->addWidget(radio);
    }
    radios->addStretch(1);
    bc->addLayout(radios);
    if (a.clear_cache_mode == "custom") {
      auto* kinds = new QGridLayout();
      kinds->setHorizontalSpacing(14);
      kinds->setVerticalSpacing(10);
      int index = 0;
      for (const auto& [value, label] : CacheTypes()) {
        auto* kind = new CheckBox(Q(label), box);
        kind->setObjectName(Q("cache-" + value));
        kind->setChecked(std::find(a.clear_cache_types.begin(), a.clear_cache_types.end(), value) !=
                         a.clear_cache_types.end());
        kind->setEnabled(!locked);
        kind->setFont(SwitchFont(kind->font()));
        QObject::connect(kind, &QAbstractButton::clicked, this, [this, value] {
          if (f_.Disabled()) return;
          std::vector<std::string>& types = f_.settings.advanced.clear_cache_types;
          const bool had = std::find(types.begin(), types.end(), value) != types.end();
          std::erase(types, value);
          if (!had) types.push_back(value);
          changed_();
        });
        kinds->addWidget(kind, index / 4, index % 4, Qt::AlignLeft);
        ++index;
      }
      bc->addLayout(kinds);
    }
    pc->addWidget(box);
  }
  content->addWidget(panel);
}

// The values that change without a rebuild: the typed texts.
void EditorAdvancedTab::Update() {
  syncing_ = true;
  const c::Fingerprint& fp = f_.fp;
  if (ports_ && !ports_->hasFocus()) {
    const std::string text = ed::Str(fp.features.allow_scan_ports);
    if (ports_->text().toStdString() != text) ports_->setText(Q(text));
  }
  if (args_ && !args_->hasFocus()) {
    const std::string text = ed::Str(fp.features.launch_args);
    if (args_->toPlainText().toStdString() != text) args_->setPlainText(Q(text));
  }
  if (image_size_) image_size_->setValue(f_.settings.advanced.image_size.value_or(10));
  syncing_ = false;
}

}  // namespace wrenmoor::gui
