#include "gui/editor/editor_fingerprint_view.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <array>
#include <cmath>
#include <tuple>

#include "base/strconv.h"
#include "base/strings.h"
#include "gui/editor/device_tab.h"
#include "gui/editor/editor_fp_select.h"
#include "gui/editor/editor_languages_view.h"
#include "gui/editor/editor_media_view.h"
#include "gui/editor/editor_views.h"
#include "gui/editor/fingerprint_tab.h"
#include "gui/editor/font_editor.h"
#include "gui/editor/fp_device.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/profile_form.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
namespace c = chromium;
using namespace editor_views;

namespace {

struct Cipher {
  const char* value;
  const char* name;
};

constexpr std::array<Cipher, 28> kCiphers = {{
    {"0xC02C", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {"0xC030", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {"0xC02B", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {"0xC02F", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {"0xCCA9", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {"0xCCA8", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {"0x009F", "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {"0x009E", "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {"0xC024", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {"0xC028", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {"0xC00A", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {"0xC014", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {"0x006B", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
    {"0x0039", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
    {"0xC023", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {"0xC027", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {"0xC009", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {"0xC013", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {"0x0067", "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
    {"0x0033", "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
    {"0x009D", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {"0x009C", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {"0x003D", "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {"0x003C", "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {"0x0035", "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {"0x002F", "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {"0x1305", "TLS_AES_128_CCM_8_SHA256"},
    {"0x1304", "TLS_AES_128_CCM_SHA256"},
}};

// The editor's family of the fingerprint's system ("macos", "windows", ...).
std::string Family(const c::Fingerprint& fp) { return ed::OSParts(ed::FingerprintOS(fp)).first; }

// The text split at ","; an empty text gives an empty, present list.
c::Texts SplitList(const std::string& text) { return text.empty() ? c::Texts{} : base::Split(text, ","); }

}  // namespace

EditorFingerprintTab::EditorFingerprintTab(ed::ProfileForm& form, std::function<void()> changed, QWidget* parent)
    : QWidget(parent), f_(form), changed_(std::move(changed)) {
  setObjectName("fingerprint-tab");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(12);
}

EditorFingerprintTab::~EditorFingerprintTab() {
  delete media_;
  delete languages_dialog_.data();
}

void EditorFingerprintTab::Reset() {
  fonts_open_ = false;
  font_query_.clear();
  signature_.clear();
}

// What the rows offer: a change rebuilds them.
std::string EditorFingerprintTab::Signature() const {
  const c::Fingerprint& fp = f_.fp;
  std::string s;
  for (const std::string& part : {ed::Str(fp.webrtc.mode),
                                  ed::Str(fp.timezone.mode),
                                  ed::Str(fp.geo.mode),
                                  ed::Str(fp.locale.mode),
                                  ed::Str(fp.fonts.mode),
                                  ed::Str(fp.features.do_not_track),
                                  std::string(fp.features.disable_tls_features.value_or(false) ? "tls" : ""),
                                  std::string(fp.generation.randomize_on_launch.value_or(false) ? "rnd" : ""),
                                  Family(fp),
                                  std::string(f_.Disabled() ? "locked" : ""),
                                  std::string(fonts_open_ ? "open" : ""),
                                  f_.busy,
                                  ed::Str(fp.geo.permission),
                                  ed::Str(fp.timezone.value),
                                  ed::Str(fp.locale.ui_language),
                                  ed::Str(fp.locale.ui_language_value),
                                  ed::Str(fp.media.enabled),
                                  ed::Str(fp.media.mode),
                                  ed::Str(fp.noise.speech_voices),
                                  ed::Str(fp.noise.gyroscope),
                                  ed::Str(fp.features.network_information_type),
                                  ed::Str(fp.gpu.webgpu),
                                  c::EffectiveWebGPU(fp.gpu).mode,
                                  Capabilities()}) {
    s += part + "|";
  }
  for (const ed::NoiseRow& noise : ed::NoiseRows()) s += ed::Str((fp.noise.*noise.field).enabled) + "|";
  return s;
}

void EditorFingerprintTab::Refresh(const KitStyle& style) {
  style_ = style;
  const std::string signature = Signature();
  if (signature != signature_) {
    signature_ = signature;
    Build();
  } else if (font_list_ && listed_query_ != font_query_) {
    // The search keeps its focus: only the list under it is remade.
    FillFontList();
    RestyleAll(font_list_->widget(), style_);
  }
  Update();
  // The form keeps the dialog's counts while a tab made again has none.
  if (f_.media_dialog.open && !(media_ && media_->is_open())) ShowMedia(true);
}

void EditorFingerprintTab::ShowMedia(bool resume) {
  if (!media_) {
    media_ = new MediaDevicesDialog(window(), f_.media_dialog, [this](const c::Fingerprint& patch) {
      f_.fp = ed::MergeFingerprint(f_.fp, patch);
      changed_();
    });
  }
  auto binding = f_.KernelBinding();
  media_->Show(f_.fp, f_.Disabled(), binding ? std::optional<c::Binding>(*binding) : std::nullopt, style_, resume);
}

std::string EditorFingerprintTab::Capabilities() const {
  const auto binding = f_.KernelBinding();
  const c::Capabilities capabilities = ed::GuiCapabilities(f_.fp, binding ? &*binding : nullptr);
  std::string s;
  for (std::string_view feature : {"webgpu", "gyroscope", "network_information", "media_device_counts"}) {
    s += ed::FeatureSupport(capabilities, feature) + ",";
  }
  return s;
}

QWidget* EditorFingerprintTab::Row(const std::string& key, const std::string& label, QVBoxLayout** content) {
  QWidget* row = LabelledRow(this, style_, key, label, content);
  column_->addWidget(row);
  return row;
}

QWidget* EditorFingerprintTab::Segment(const std::string& key, const std::string& current,
                                       const std::vector<std::pair<std::string, std::string>>& options, bool disabled,
                                       std::function<void(const std::string&)> picked) {
  return OptionSegment(this, key, current, options, disabled, [this, picked = std::move(picked)](const std::string& v) {
    if (f_.Disabled()) return;
    picked(v);
    changed_();
  });
}

void EditorFingerprintTab::Build() {
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  fonts_text_ = nullptr;
  latitude_ = longitude_ = accuracy_ = nullptr;
  languages_ = nullptr;
  font_search_ = nullptr;
  font_list_ = nullptr;
  font_boxes_.clear();
  cipher_boxes_.clear();
  const c::Fingerprint fp = f_.fp;  // the frame's copy: edits go to the form
  const bool locked = f_.Disabled();
  QVBoxLayout* content = nullptr;
  const std::string custom = l::FpdataCustom();
  const std::string real = l::ProfilesRealValue();

  // WebRTC; a legacy "forward" mode is offered first while it is the mode.
  std::vector<std::pair<std::string, std::string>> webrtc = {{"proxy", l::ProfilesWebrtcReplace()},
                                                             {"local", real},
                                                             {"disabled", l::ProfilesWebrtcDisabled()},
                                                             {"disable_udp", l::ProfilesWebrtcProxy()}};
  if (ed::Str(fp.webrtc.mode) == "forward")
    webrtc.insert(webrtc.begin(), {"forward", l::ProfileFormTabsForwardLegacy()});
  Row("webrtc", "WebRTC", &content);
  content->addWidget(Segment("webrtc", ed::Str(fp.webrtc.mode), webrtc, locked,
                             [this](const std::string& v) { f_.fp.webrtc.mode = v; }),
                     0, Qt::AlignLeft);

  // Time zone; "custom" starts from the first preset when none is set.
  Row("timezone", l::SidebarTimezone(), &content);
  content->addWidget(Segment("timezone_mode", ed::Str(fp.timezone.mode),
                             {{"ip", l::ProfilesBasedOnIP()}, {"real", real}, {"custom", custom}}, locked,
                             [this](const std::string& v) {
                               f_.fp = ed::MergeFingerprint(
                                   f_.fp, ed::TimezoneModePatch(f_.fp, v, l::EmbeddedFingerprintPresets().Timezones));
                             }),
                     0, Qt::AlignLeft);
  if (ed::Str(fp.timezone.mode) == "custom") {
    content->addWidget(
        PresetSelect("timezone", l::EmbeddedFingerprintPresets().Timezones, l::ProfileFormTabsCustomTimeZone(),
                     ed::Str(fp.timezone.value), l::ProfileFormTabsSelectATimeZone(), locked,
                     [this](const std::string& v) { f_.fp.timezone.value = v; }),
        0, Qt::AlignLeft);
  }

  Row("geolocation", l::FpdataGeolocation(), &content);
  content->addWidget(Segment("geolocation", ed::Str(fp.geo.mode),
                             {{"ip", l::ProfilesBasedOnIP()}, {"custom", custom}, {"block", l::ProfileFormTabsBlock()}},
                             locked, [this](const std::string& v) { f_.fp.geo.mode = v; }),
                     0, Qt::AlignLeft);
  if (ed::Str(fp.geo.mode) != "block") BuildGeoPermission(content, locked);
  if (ed::Str(fp.geo.mode) == "custom") BuildCoordinates(content, locked);

  // Languages; "custom" with an empty list starts from en-US and en.
  Row("languages", l::AppearanceLanguage(), &content);
  content->addWidget(
      Segment("langs_mode", ed::Str(fp.locale.mode), {{"ip", l::ProfilesBasedOnIP()}, {"custom", custom}}, locked,
              [this](const std::string& v) {
                c::Fingerprint patch;
                patch.locale.mode = v;
                if (v == "custom" && base::TrimSpace(ed::Str(f_.fp.locale.languages)).empty()) {
                  patch.locale.languages = c::Texts{"en-US", "en"};
                  patch.locale.accept_language = "";
                }
                f_.fp = ed::MergeFingerprint(f_.fp, patch);
              }),
      0, Qt::AlignLeft);
  if (ed::Str(fp.locale.mode) == "custom") {
    languages_ = new EditorLanguagesEditor(
        f_.languages_dialog,
        [this](const std::string& text) {
          if (f_.Disabled()) return;
          f_.fp.locale.languages = SplitList(text);
          changed_();
        },
        this, &languages_dialog_);
    content->addWidget(languages_);
  }

  // UI language; a concrete language shows as "custom" and is kept while
  // another mode is chosen.
  const std::string ui_mode = ed::UiLanguageMode(fp);
  Row("ui_language", l::FpdataUILanguage(), &content);
  content->addWidget(
      Segment("ui_lang", ui_mode, {{"langs", l::FpdataBasedOnLanguage()}, {"real", real}, {"custom", custom}}, locked,
              [this](const std::string& v) {
                f_.fp = ed::MergeFingerprint(
                    f_.fp, ed::UiLanguageModePatch(f_.fp, v, l::EmbeddedFingerprintPresets().UILanguages));
              }),
      0, Qt::AlignLeft);
  if (ui_mode == "custom") {
    content->addWidget(
        PresetSelect("ui_lang", l::EmbeddedFingerprintPresets().UILanguages, l::ProfileFormTabsCustomUILanguage(),
                     ed::UiLanguageCurrent(fp), l::ProfileFormTabsSelect(), locked,
                     [this](const std::string& v) { f_.fp = ed::MergeFingerprint(f_.fp, ed::UiLanguagePickPatch(v)); }),
        0, Qt::AlignLeft);
  }

  // Fonts, with the font list under the row while they are custom.
  const bool randomize = fp.generation.randomize_on_launch.value_or(false);
  const bool fonts_custom = ed::Str(fp.fonts.mode) == "custom";
  const bool fonts_locked = locked || (randomize && fonts_custom);
  Row("fonts", l::FpdataFonts(), &content);
  content->addWidget(
      Segment("font", ed::Str(fp.fonts.mode), {{"default", l::FpdataDefault()}, {"custom", custom}}, fonts_locked,
              [this](const std::string& v) {
                c::Fingerprint patch;
                patch.fonts.mode = v;
                f_.fp = ed::MergeFingerprint(f_.fp, patch);
                if (v == "custom" && ed::Str(f_.fp.fonts.allowed).empty()) f_.RandomField("fonts", "");
              }),
      0, Qt::AlignLeft);
  if (fonts_custom) BuildFonts(content, fonts_locked);

  Row("hardware_noise", l::ProfileFormTabsHardwareNoise(), &content);
  BuildNoise(content, locked);

  const auto binding = f_.KernelBinding();
  const c::Capabilities capabilities = ed::GuiCapabilities(fp, binding ? &*binding : nullptr);
  const auto support = [&](std::string_view feature) { return ed::FeatureSupport(capabilities, feature); };
  Row("webgpu", "WebGPU", &content);
  const std::string webgpu = fp.gpu.webgpu ? ed::Str(fp.gpu.webgpu) : c::EffectiveWebGPU(fp.gpu).mode;
  content->addWidget(
      Segment(
          "webgpu", webgpu,
          {{"webgl", l::FpdataBasedOnWebGL()}, {"real", real}, {"disabled", l::ProfilesWebrtcDisabled()}},
          locked || support("webgpu") == c::kSupportUnsupported,
          [this](const std::string& v) { ed::WriteReset(f_.fp, [&](c::Fingerprint& copy) { copy.gpu.webgpu = v; }); }),
      0, Qt::AlignLeft);
  if (support("gyroscope") == c::kSupportOverride) {
    Row("gyroscope", l::FpdataGyroscope(), &content);
    content->addWidget(
        Segment("gyroscope", ed::Str(fp.noise.gyroscope), {{"real", real}, {"noise", l::ProfilesNoise()}}, locked,
                [this](const std::string& v) { f_.fp.noise.gyroscope = v; }),
        0, Qt::AlignLeft);
  }
  if (support("network_information") == c::kSupportOverride) {
    Row("network_information_type", l::FpdataNetworkType(), &content);
    content->addWidget(Segment("network_information_type", ed::Str(fp.features.network_information_type),
                               {{"default", l::FpdataDefault()}, {"wifi", "Wi-Fi"}, {"cellular", l::FpdataCellular()}},
                               locked, [this](const std::string& v) { f_.fp.features.network_information_type = v; }),
                       0, Qt::AlignLeft);
  }

  Row("do_not_track", l::ProfileFormDoNotTrack(), &content);
  content->addWidget(Segment("do_not_track", ed::Str(fp.features.do_not_track),
                             {{"default", l::FpdataDefault()}, {"on", l::FpdataOn()}, {"off", l::CommonClose()}},
                             locked, [this](const std::string& v) { f_.fp.features.do_not_track = v; }),
                     0, Qt::AlignLeft);

  const bool tls = fp.features.disable_tls_features.value_or(false);
  Row("disable_tls_features", l::ProfileFormTabsDisableTLSFeatures(), &content);
  content->addWidget(
      Segment("disable_tls_features", tls ? "on" : "off", {{"on", l::FpdataOn()}, {"off", l::CommonClose()}}, locked,
              [this](const std::string& v) { f_.fp.features.disable_tls_features = v == "on"; }),
      0, Qt::AlignLeft);
  if (tls) BuildTLS(content, locked);
  column_->addStretch(1);
  RestyleAll(this, style_);
}

// Whether sites ask before they read the location or always may.
void EditorFingerprintTab::BuildGeoPermission(QVBoxLayout* content, bool locked) {
  auto* row = new QWidget(this);
  row->setObjectName("geo-permission");
  auto* r = new QHBoxLayout(row);
  r->setContentsMargins(0, 12, 0, 0);
  r->setSpacing(20);
  const auto help = ed::FingerprintOptionHelp()["geolocation_setting"];
  const std::string current = ed::Str(f_.fp.geo.permission);
  for (const auto& [value, label] : {std::pair<std::string, std::string>{"ask", l::ProfileFormTabsAskEachTime()},
                                     std::pair<std::string, std::string>{"allow", l::ProfileFormTabsAlwaysAllow()}}) {
    auto* radio = new QRadioButton(Q(label), row);
    radio->setObjectName(Q(value));
    radio->setChecked(current == value);
    radio->setEnabled(!locked);
    radio->setCursor(Qt::PointingHandCursor);
    radio->setStyleSheet(
        QStringLiteral("font-size: %1px;").arg(Px(style_.theme.font_size > 0 ? style_.theme.font_size : 13)));
    if (auto it = help.find(value); it != help.end()) radio->setToolTip(Q(it->second));
    QObject::connect(radio, &QAbstractButton::clicked, this, [this, value] {
      if (f_.Disabled() || ed::Str(f_.fp.geo.permission) == value) return;
      c::Fingerprint patch;
      patch.geo.permission = value;
      f_.fp = ed::MergeFingerprint(f_.fp, patch);
      changed_();
    });
    r->addWidget(radio);
  }
  r->addStretch(1);
  content->addWidget(row);
}

// The custom geolocation's latitude, longitude and accuracy. What the fields
// hold is the draft; the position follows it.
void EditorFingerprintTab::BuildCoordinates(QVBoxLayout* content, bool locked) {
  const std::string given = ed::GeopositionText(f_.fp, f_.geoposition_draft);
  const ed::GeoParts parts = ed::ParseGeoposition(given);
  // A text without its accuracy reads as one with 1000.
  if (const std::string joined = ed::JoinGeoposition(parts.latitude, parts.longitude, parts.accuracy);
      joined != given && !locked) {
    f_.geoposition_draft = joined;
    f_.fp.geo.position = ed::CoordinatesPointer(joined);
  }
  const int base = Px(style_.theme.font_size > 0 ? style_.theme.font_size : 13);
  auto* box = new QFrame(this);
  box->setObjectName("coordinates");
  box->setMaximumWidth(516);
  box->setStyleSheet(QStringLiteral("QFrame#coordinates { background: %1; border-radius: 8px; }")
                         .arg(Css(style_.colors.control_muted)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(32, 24, 32, 24);
  column->setSpacing(24);
  const auto edited = [this] {
    if (syncing_ || f_.Disabled()) return;
    const std::string text = ed::JoinGeoposition(latitude_->text().toStdString(), longitude_->text().toStdString(),
                                                 accuracy_->text().toStdString());
    f_.geoposition_draft = text;
    f_.fp.geo.position = ed::CoordinatesPointer(text);
    changed_();
  };
  const auto label_cell = [&](QWidget* parent, const QString& text, bool required) {
    auto* cell = new QLabel(required ? QStringLiteral("<span style='color:#ff4d4f'>*</span> ") + text.toHtmlEscaped()
                                     : text.toHtmlEscaped(),
                            parent);
    cell->setFixedWidth(100);
    cell->setWordWrap(true);
    cell->setAlignment(Qt::AlignRight | Qt::AlignTop);
    cell->setContentsMargins(0, 10, 0, 0);
    cell->setStyleSheet(QStringLiteral("font-size: %1px;").arg(base));
    return cell;
  };
  const auto message = [&](QWidget* parent, const char* key) {
    auto* m = new QLabel(parent);
    m->setObjectName(key);
    m->setWordWrap(true);
    m->setStyleSheet(QStringLiteral("color: #ff4d4f; font-size: %1px;").arg(Px(style_.font(12.0 / 14))));
    m->hide();
    return m;
  };

  auto* first = new QHBoxLayout();
  first->setSpacing(20);
  first->addWidget(label_cell(box, Q(l::ProfileFormLatitude() + " / " + l::ProfileFormLongitude()), true), 0,
                   Qt::AlignTop);
  auto* pair = new QHBoxLayout();
  pair->setSpacing(8);
  const auto coordinate = [&](const char* key, const std::string& label, QLabel** error) {
    auto* cell = new QWidget(box);
    cell->setObjectName(key);
    cell->setFixedWidth(120);
    auto* cc = new QVBoxLayout(cell);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(4);
    auto* edit = new QLineEdit(cell);
    edit->setObjectName("input");
    edit->setPlaceholderText(Q(label));
    edit->setAccessibleName(Q(label));
    edit->setFixedHeight(40);
    edit->setEnabled(!locked);
    QObject::connect(edit, &QLineEdit::textEdited, this, edited);
    cc->addWidget(edit);
    *error = message(cell, "message");
    cc->addWidget(*error);
    pair->addWidget(cell, 0, Qt::AlignTop);
    return edit;
  };
  latitude_ = coordinate("latitude", l::ProfileFormLatitude(), &latitude_error_);
  longitude_ = coordinate("longitude", l::ProfileFormLongitude(), &longitude_error_);
  pair->addStretch(1);
  first->addLayout(pair, 1);
  column->addLayout(first);

  auto* second = new QHBoxLayout();
  second->setSpacing(20);
  second->addWidget(label_cell(box, Q(l::FpwidgetsAccuracyM()), false), 0, Qt::AlignTop);
  auto* accuracy_column = new QVBoxLayout();
  accuracy_column->setSpacing(4);
  accuracy_box_ = new QFrame(box);
  accuracy_box_->setObjectName("accuracy");
  accuracy_box_->setFixedSize(120, 40);
  auto* ar = new QHBoxLayout(accuracy_box_);
  ar->setContentsMargins(1, 1, 6, 1);
  ar->setSpacing(0);
  accuracy_ = new QLineEdit(accuracy_box_);
  accuracy_->setObjectName("input");
  accuracy_->setAccessibleName(Q(l::FpwidgetsAccuracyM()));
  accuracy_->setEnabled(!locked);
  accuracy_->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; padding: 0 13px;"
                                          " font-size: %1px; }")
                               .arg(base));
  accuracy_->installEventFilter(this);
  QObject::connect(accuracy_, &QLineEdit::textEdited, this, edited);
  ar->addWidget(accuracy_, 1);
  auto* steps = new QVBoxLayout();
  steps->setContentsMargins(0, 0, 0, 0);
  steps->setSpacing(0);
  for (const auto& [key, icon, suffix] :
       {std::tuple<int, const icons::LineIcon*, const char*>{1, &icons::ChevronUp(), " +"},
        std::tuple<int, const icons::LineIcon*, const char*>{-1, &icons::ChevronDown(), " \u2212"}}) {
    auto* button = new QToolButton(accuracy_box_);
    button->setObjectName(QString::number(key));
    button->setAccessibleName(Q(l::FpwidgetsAccuracyM() + suffix));
    button->setIcon(QIcon(icon->Pixmap(QSize(13, 13), ToQColor(style_.theme.text_muted))));
    button->setIconSize(QSize(13, 13));
    button->setFixedSize(20, 15);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    QObject::connect(button, &QToolButton::clicked, this, [this, key] { StepAccuracy(key); });
    steps->addWidget(button);
    (key > 0 ? accuracy_up_ : accuracy_down_) = button;
  }
  ar->addLayout(steps);
  accuracy_column->addWidget(accuracy_box_, 0, Qt::AlignLeft);
  accuracy_error_ = message(box, "accuracy-message");
  accuracy_column->addWidget(accuracy_error_);
  second->addLayout(accuracy_column, 1);
  column->addLayout(second);
  content->addWidget(box);
}

void EditorFingerprintTab::StepAccuracy(int step) {
  if (!accuracy_ || f_.Disabled()) return;
  accuracy_->setText(Q(ed::StepNumberText(accuracy_->text().toStdString(), step, 10, 5000)));
  emit accuracy_->textEdited(accuracy_->text());
}

bool EditorFingerprintTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == accuracy_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() == Qt::NoModifier && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
      StepAccuracy(key->key() == Qt::Key_Up ? 1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A labelled switch keyed "switch-" + `key` with the label's help tooltip.
QAbstractButton* EditorFingerprintTab::Switch(const std::string& key, bool on, const std::string& label, bool disabled,
                                              QWidget* parent, std::function<void(bool)> toggled) {
  auto* button = new SettingSwitch(Q(label), parent);
  button->setObjectName(Q("switch-" + key));
  button->setCheckable(true);
  button->setChecked(on);
  button->setEnabled(!disabled);
  button->setFixedSize(30, 17);
  TintSwitch(button);
  const auto help = ed::FingerprintHelp();
  if (auto it = help.find(label); it != help.end()) button->setToolTip(Q(it->second));
  QObject::connect(button, &QAbstractButton::toggled, this, [this, toggled = std::move(toggled)](bool v) {
    if (f_.Disabled()) return;
    toggled(v);
    changed_();
  });
  return button;
}

// Hardware noise: the four noises with their re-rolls, media devices and
// speech voices, two to a line.
void EditorFingerprintTab::BuildNoise(QVBoxLayout* content, bool locked) {
  const c::Fingerprint& fp = f_.fp;
  const bool randomize = fp.generation.randomize_on_launch.value_or(false);
  auto* host = new QWidget(this);
  host->setObjectName("noise-grid");
  auto* grid = new QGridLayout(host);
  grid->setContentsMargins(0, 4, 0, 4);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(6);
  const int text_size = Px((style_.theme.font_size > 0 ? style_.theme.font_size : 13) * 0.928571);
  int placed = 0;
  const auto row = [&](const std::string& key, int gap, const std::string& text, QHBoxLayout** line) {
    auto* w = new QWidget(host);
    w->setObjectName(Q(key));
    w->setMinimumHeight(30);
    *line = new QHBoxLayout(w);
    (*line)->setContentsMargins(0, 0, 0, 0);
    (*line)->setSpacing(gap);
    grid->addWidget(w, placed / 2, placed % 2);
    ++placed;
    return [w, text, text_size, line = *line] {
      auto* label = new QLabel(Q(text), w);
      label->setObjectName("label");
      label->setStyleSheet(QStringLiteral("font-size: %1px;").arg(text_size));
      line->addWidget(label);
    };
  };
  const std::map<std::string, std::string> labels = {{"noise_canvas", "Canvas"},
                                                     {"noise_webgl_image", l::FpdataWebGLImage()},
                                                     {"noise_audio", "AudioContext"},
                                                     {"noise_client_rects", "ClientRects"}};
  for (const ed::NoiseRow& noise : ed::NoiseRows()) {
    const std::string label = labels.at(noise.key);
    const bool on = (fp.noise.*noise.field).enabled.value_or(false);
    QHBoxLayout* line = nullptr;
    const auto add_text = row(noise.key, 8, label, &line);
    line->addWidget(Switch(noise.key, on, label, locked || (randomize && on), host, [this, noise](bool v) {
      if (ed::ToggleNoise(f_.fp, noise, v)) f_.RandomField(noise.field_id, noise.key);
    }));
    add_text();
    if (on) {
      auto* reroll = new IconButton("random", icons::RefreshCw(), Q(l::ProfileFormTabsRandomizeNoise(label)), 14, host);
      reroll->SetDisabled(locked || randomize);
      reroll->SetBusy(f_.busy == noise.field_id);
      QObject::connect(reroll, &QAbstractButton::clicked, this, [this, noise] {
        if (f_.Disabled()) return;
        f_.RandomField(noise.field_id, noise.key);
        changed_();
      });
      line->addWidget(reroll);
    }
    line->addStretch(1);
  }

  // Media devices: on or off, the counts' mode, and the dialog that sets them.
  const bool media_on = ed::Truthy(fp.media.enabled);
  QHBoxLayout* line = nullptr;
  const auto media_text = row("media", 6, l::FpdataMediaDevices(), &line);
  line->addWidget(Switch("media", media_on, l::FpdataMediaDevices(), locked, host, [this](bool enabled) {
    c::Fingerprint patch;
    patch.media.enabled = enabled;
    f_.fp = ed::MergeFingerprint(f_.fp, patch);
  }));
  media_text();
  if (media_on) {
    auto binding = f_.KernelBinding();
    const bool fixed = ed::FeatureSupport(ed::GuiCapabilities(fp, binding ? &*binding : nullptr),
                                          "media_device_counts") == c::kSupportUnsupported;
    auto* state = new QLabel(
        Q(ed::Str(fp.media.mode) == "custom" && !fixed ? l::ProfileFormTabsCustom() : l::ProfileFormTabsAuto()), host);
    state->setObjectName("media-state");
    state->setStyleSheet(QStringLiteral("font-size: %1px; color: %2;")
                             .arg(Px((style_.theme.font_size > 0 ? style_.theme.font_size : 13) * 0.857143))
                             .arg(Css(style_.theme.text_muted)));
    line->addWidget(state);
  }
  auto* edit = EditorButton("edit-media", l::ProxiesEditTooltip(), &icons::Pencil(), kButtonLink, host);
  edit->SetDisabled(locked || !media_on);
  QObject::connect(edit, &QAbstractButton::clicked, this, [this] {
    if (f_.Disabled()) return;
    ShowMedia(false);
  });
  line->addWidget(edit);
  line->addStretch(1);

  const auto speech_text = row("speech", 8, "SpeechVoices", &line);
  line->addWidget(
      Switch("speech", fp.noise.speech_voices.value_or(false), "SpeechVoices", locked, host, [this](bool v) {
        c::Fingerprint patch;
        patch.noise.speech_voices = v;
        f_.fp = ed::MergeFingerprint(f_.fp, patch);
      }));
  speech_text();
  line->addStretch(1);
  content->addWidget(host);
}

// A searchable select over a preset table; a non-empty pick is written by
// `picked`.
QWidget* EditorFingerprintTab::PresetSelect(const std::string& key, const std::vector<locales::FpPreset>& options,
                                            const std::string& label, const std::string& current,
                                            const std::string& placeholder, bool locked,
                                            std::function<void(const std::string&)> picked) {
  auto* select = new EditorFpSelect(key, options, label, this);
  select->SetValue(current, placeholder);
  select->SetDisabled(locked);
  select->Restyle(style_);
  select->OnPicked([this, picked = std::move(picked)](const std::string& v) {
    if (f_.Disabled() || v.empty()) return;
    picked(v);
    changed_();
  });
  return select;
}

void EditorFingerprintTab::BuildFonts(QVBoxLayout* content, bool disabled) {
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  fonts_text_ = EditorArea("fonts", l::ProfileFormTabsFontNamesSeparatedByCommas(), 97, false, this);
  fonts_text_->setStyleSheet(InputStyle(style_));
  fonts_text_->setEnabled(!disabled);
  QObject::connect(fonts_text_, &QPlainTextEdit::textChanged, this, [this] {
    if (syncing_ || f_.Disabled()) return;
    c::Fingerprint patch;
    patch.fonts.allowed = SplitList(fonts_text_->toPlainText().toStdString());
    f_.fp = ed::MergeFingerprint(f_.fp, patch);
    changed_();
  });
  row->addWidget(fonts_text_, 1);
  auto* reroll = new IconButton("random-fonts", icons::RefreshCw(), Q(l::ProfileFormTabsRandomizeFonts()), 16, this);
  reroll->SetBusy(f_.busy == "fonts");
  reroll->SetDisabled(disabled);
  QObject::connect(reroll, &QAbstractButton::clicked, this, [this] {
    f_.RandomField("fonts", "");
    changed_();
  });
  row->addWidget(reroll, 0, Qt::AlignTop);
  content->addLayout(row);

  const std::string family = Family(f_.fp);
  const std::size_t selected = ed::SelectedFonts(f_.fp, family).size();
  auto* toggle =
      EditorButton("fonts-toggle",
                   (fonts_open_ ? l::ProfileFormTabsCollapseFontList() : l::ProfileFormTabsEditFontList()) + " " +
                       l::ProfileFormTabsSelected() + std::to_string(selected) + " " + l::ProfileFormTabsFonts(),
                   &icons::ChevronDown(), kButtonLink, this);
  QObject::connect(toggle, &QAbstractButton::clicked, this, [this] {
    fonts_open_ = !fonts_open_;
    changed_();
  });
  content->addWidget(toggle, 0, Qt::AlignLeft);

  std::string message = l::ProfileFormTabsFontSettingsArePassedToTheKernelPreviouslyTested();
  if (fonts_open_) message += "\n" + l::ProfileFormTabsBaseFontsForTheOperatingSystemAreKeptOther();
  auto* note = new QLabel(Q(message), this);
  note->setObjectName("message");
  note->setWordWrap(true);
  note->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px;").arg(Css(style_.theme.text_muted)).arg(Px(style_.font(11.0 / 14))));
  if (!fonts_open_) {
    content->addWidget(note);
    return;
  }
  auto* panel = new QFrame(this);
  panel->setObjectName("font-panel");
  panel->setStyleSheet(QStringLiteral("QFrame#font-panel { background: %1; border: 1px solid %2; border-radius: 6px; }")
                           .arg(Css(style_.colors.control_muted), Css(style_.theme.border)));
  auto* pc = new QVBoxLayout(panel);
  pc->setContentsMargins(13, 13, 13, 13);
  pc->setSpacing(8);
  font_search_ = new SearchField(SearchField::Kind::kCatalog, "font-search", Q(l::ProfileFormTabsSearchFonts()), panel);
  font_search_->SetText(font_query_);
  font_search_->SetDisabled(f_.Disabled());
  font_search_->OnChanged([this](const std::string& text) {
    font_query_ = text;
    changed_();
  });
  pc->addWidget(font_search_);
  font_list_ = new QScrollArea(panel);
  font_list_->setObjectName("font-list");
  font_list_->setWidgetResizable(true);
  font_list_->setFrameShape(QFrame::NoFrame);
  font_list_->setMaximumHeight(230);
  Transparent(font_list_);
  FillFontList();
  pc->addWidget(font_list_);
  content->addWidget(panel);
  content->addWidget(note);
}

// The font list's boxes for the search text, in place of the earlier ones.
void EditorFingerprintTab::FillFontList() {
  listed_query_ = font_query_;
  font_boxes_.clear();
  const std::string family = Family(f_.fp);
  auto* grid_host = new QWidget();
  grid_host->setObjectName("font-grid");
  auto* grid = new QGridLayout(grid_host);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  const bool randomize = f_.fp.generation.randomize_on_launch.value_or(false);
  int index = 0;
  const std::string base_label = " · " + l::ProfileFormTabsBase();
  for (const ed::FontChoice& font : ed::FontEditorRows(f_.fp, family, font_query_)) {
    auto* box = new CheckBox(Q(font.base ? font.name + base_label : font.name), grid_host);
    box->setObjectName(Q(font.name));
    box->setEnabled(!f_.Disabled() && !randomize && !font.base);
    QObject::connect(box, &QAbstractButton::clicked, this, [this, name = font.name] {
      if (f_.Disabled()) return;
      c::Fingerprint patch;
      patch.fonts.allowed = ed::ToggleFont(f_.fp, Family(f_.fp), name);
      f_.fp = ed::MergeFingerprint(f_.fp, patch);
      changed_();
    });
    grid->addWidget(box, index / 2, index % 2);
    font_boxes_[font.name] = box;
    ++index;
  }
  ReplaceScrolled(font_list_, grid_host);
}

void EditorFingerprintTab::BuildTLS(QVBoxLayout* content, bool disabled) {
  auto* area = new QScrollArea(this);
  area->setObjectName("tls-ciphers");
  area->setWidgetResizable(true);
  area->setMaximumHeight(260);
  auto* host = new QWidget();
  auto* c = new QVBoxLayout(host);
  c->setContentsMargins(12, 12, 12, 12);
  for (const Cipher& cipher : kCiphers) {
    auto* box = new CheckBox(QString::fromLatin1(cipher.name), host);
    box->setObjectName(QString::fromLatin1(cipher.value));
    box->setEnabled(!disabled);
    QObject::connect(box, &QAbstractButton::clicked, this, [this, value = std::string(cipher.value)] {
      if (f_.Disabled()) return;
      c::Texts list = f_.fp.features.tls_ciphers.value_or(c::Texts{});
      const bool had = std::find(list.begin(), list.end(), value) != list.end();
      std::erase(list, value);
      if (!had) list.push_back(value);
      c::Fingerprint patch;
      patch.features.tls_ciphers = std::move(list);
      f_.fp = ed::MergeFingerprint(f_.fp, patch);
      changed_();
    });
    c->addWidget(box);
    cipher_boxes_[cipher.value] = box;
  }
  area->setWidget(host);
  content->addWidget(area);
}

// The values that change without a rebuild: texts and ticks.
void EditorFingerprintTab::Update() {
  syncing_ = true;
  const c::Fingerprint& fp = f_.fp;
  if (fonts_text_) {
    const std::string text = base::Join(fp.fonts.allowed.value_or(c::Texts{}), ",");
    if (fonts_text_->toPlainText().toStdString() != text) fonts_text_->setPlainText(Q(text));
  }
  if (!font_boxes_.empty()) {
    const std::vector<std::string> selected = ed::SelectedFonts(fp, Family(fp));
    for (auto& [name, box] : font_boxes_) {
      box->setChecked(std::find(selected.begin(), selected.end(), name) != selected.end());
    }
  }
  if (languages_) languages_->Refresh(ed::Str(fp.locale.languages), f_.Disabled(), style_);
  if (latitude_) UpdateCoordinates();
  const c::Texts ciphers = fp.features.tls_ciphers.value_or(c::Texts{});
  for (auto& [value, box] : cipher_boxes_) {
    box->setChecked(std::find(ciphers.begin(), ciphers.end(), value) != ciphers.end());
  }
  syncing_ = false;
}

// The coordinate fields' texts and messages from the draft.
void EditorFingerprintTab::UpdateCoordinates() {
  const ed::GeoParts parts = ed::ParseGeoposition(ed::GeopositionText(f_.fp, f_.geoposition_draft));
  const auto errors = parts.Errors();
  const auto sync = [](QLineEdit* edit, const std::string& text) {
    if (edit->text().toStdString() != text) edit->setText(Q(text));
  };
  const QString input = InputStyle(style_);
  const auto show = [&](QLineEdit* edit, QLabel* label, const std::string& text, const std::string& error) {
    sync(edit, text);
    const bool bad = !error.empty() && !base::TrimSpace(text).empty();
    edit->setStyleSheet(input + (bad ? QStringLiteral(" QLineEdit { border-color: #ff4d4f; }") : QString()) +
                        QStringLiteral(" QLineEdit { border-radius: 8px; padding: 0 11px; }"));
    label->setText(Q(error));
    label->setVisible(bad);
  };
  show(latitude_, latitude_error_, parts.latitude, errors[0]);
  show(longitude_, longitude_error_, parts.longitude, errors[1]);
  sync(accuracy_, parts.accuracy);
  const bool accuracy_bad = !errors[2].empty() && !parts.accuracy.empty();
  accuracy_error_->setText(Q(errors[2]));
  accuracy_error_->setVisible(accuracy_bad);
  accuracy_box_->setStyleSheet(
      QStringLiteral("QFrame#accuracy { border: 1px solid %1; border-radius: 8px; background: %2; }")
          .arg(accuracy_bad ? QStringLiteral("#ff4d4f") : Css(style_.colors.control_border),
               Css(f_.Disabled() ? style_.colors.control_muted : style_.theme.surface)));
  const auto value = base::ParseFloat(base::TrimSpace(parts.accuracy));
  const bool finite = value && std::isfinite(*value);
  accuracy_up_->setEnabled(!f_.Disabled() && !(finite && *value >= 5000));
  accuracy_down_->setEnabled(!f_.Disabled() && !(finite && *value <= 10));
}

}  // namespace wrenmoor::gui
