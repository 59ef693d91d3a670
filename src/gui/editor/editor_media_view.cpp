#include "gui/editor/editor_media_view.h"

#include <QBoxLayout>
#include <QLabel>
#include <QScrollArea>

#include "gui/editor/editor_views.h"
#include "gui/editor/fpdata.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
using namespace editor_views;

namespace {

double Base(const KitStyle& style) { return style.theme.font_size > 0 ? style.theme.font_size : 13; }

}  // namespace

MediaDevicesDialog::MediaDevicesDialog(QWidget* window, ed::MediaDevices& kept,
                                       std::function<void(const chromium::Fingerprint&)> apply)
    : ShadedDialog(window, "media-dialog", Q(l::FpdataMediaDevices()), 460), kept_(kept), apply_(std::move(apply)) {
  modal_->OnClosed([this] {
    state_.open = false;
    kept_.open = false;
  });
  const DialogFrame frame = EditorDialogFrame(modal_, 460, QMargins(20, 18, 20, 16), QMargins(20, 18, 20, 18), 14,
                                              "media-close", [this] { Close(); });
  QVBoxLayout* c = frame.column;
  QFrame* panel = modal_->panel();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  auto* title = new QLabel(Q(l::FpdataMediaDevices()), frame.header);
  title->setObjectName("title");
  titles->addWidget(title);
  auto* subtitle = new QLabel(Q(l::FpwidgetsSetTheNumberOfMediaDevicesForThisProfile()), frame.header);
  subtitle->setObjectName("subtitle");
  subtitle->setWordWrap(true);
  titles->addWidget(subtitle);
  frame.header_row->insertLayout(0, titles, 1);
  QWidget* body = frame.body;
  QVBoxLayout* b = frame.body_column;

  auto* auto_row = new QFrame(body);
  auto_row->setObjectName("automatic-row");
  auto* ar = new QHBoxLayout(auto_row);
  ar->setContentsMargins(14, 12, 14, 12);
  ar->setSpacing(11);
  automatic_ = new SettingSwitch(Q(l::FpwidgetsMatchTheOperatingSystemAutomatically()), auto_row);
  automatic_->setObjectName("automatic");
  automatic_->setCheckable(true);
  automatic_->setFixedSize(30, 17);
  TintSwitch(automatic_);
  QObject::connect(automatic_, &QAbstractButton::toggled, this, [this](bool on) {
    state_.automatic = on;
    Update();
  });
  ar->addWidget(automatic_, 0, Qt::AlignTop);
  auto* auto_texts = new QVBoxLayout();
  auto_texts->setSpacing(2);
  auto* auto_title = new QLabel(Q(l::FpwidgetsMatchTheOperatingSystemAutomatically()), auto_row);
  auto_title->setObjectName("automatic-title");
  auto_texts->addWidget(auto_title);
  auto* auto_text = new QLabel(Q(l::FpwidgetsSetMicrophoneSpeakerAndCameraCountsAutomatically()), auto_row);
  auto_text->setObjectName("automatic-text");
  auto_text->setWordWrap(true);
  auto_texts->addWidget(auto_text);
  ar->addLayout(auto_texts, 1);
  b->addWidget(auto_row);

  card_ = new QFrame(body);
  card_->setObjectName("counts");
  card_->setAccessibleName(Q(l::FpwidgetsDeviceCount()));
  auto* cc = new QVBoxLayout(card_);
  cc->setContentsMargins(14, 14, 14, 14);
  cc->setSpacing(9);
  auto* card_head = new QHBoxLayout();
  card_head->setContentsMargins(0, 0, 0, 1);
  auto* card_title = new QLabel(Q(l::FpwidgetsDeviceCount()), card_);
  card_title->setObjectName("counts-title");
  card_head->addWidget(card_title, 1);
  card_state_ = new QLabel(card_);
  card_state_->setObjectName("counts-state");
  card_head->addWidget(card_state_);
  cc->addLayout(card_head);
  struct Device {
    const char* key;
    const icons::LineIcon& icon;
    std::string label;
    std::string* text;
  };
  for (const Device& d : {Device{"microphone", icons::Mic(), l::FpwidgetsMicrophones(), &state_.microphone},
                          Device{"speaker", icons::Volume2(), l::FpwidgetsSpeakers(), &state_.speaker},
                          Device{"camera", icons::Video(), l::FpwidgetsCameras(), &state_.camera}}) {
    auto* row = new QWidget(card_);
    row->setObjectName(d.key);
    row->setMinimumHeight(36);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(12);
    auto* label = new QLabel(Q(d.label), row);
    label->setObjectName("label");
    r->addWidget(label, 1);
    device_labels_[d.key] = label;
    auto* count = new QLineEdit(row);
    count->setObjectName("count");
    count->setAccessibleName(Q(l::FpwidgetsCount(d.label)));
    count->setFixedSize(100, 36);
    count->setAlignment(Qt::AlignCenter);
    QObject::connect(count, &QLineEdit::textEdited, this, [this, text = d.text](const QString& typed) {
      *text = typed.toStdString();
      Update();
    });
    r->addWidget(count);
    counts_[d.key] = count;
    cc->addWidget(row);
  }
  b->addWidget(card_);

  error_ = new QLabel(body);
  error_->setObjectName("media-error");
  error_->setWordWrap(true);
  b->addWidget(error_);

  note_row_ = new QWidget(body);
  auto* nr = new QHBoxLayout(note_row_);
  nr->setContentsMargins(0, 0, 0, 0);
  nr->setSpacing(7);
  note_ = new QLabel(note_row_);
  note_->setObjectName("media-note");
  note_->setWordWrap(true);
  nr->addWidget(note_, 1);
  b->addWidget(note_row_);
  b->addStretch(1);

  auto* scroll = new QScrollArea(panel);
  scroll->setObjectName("media-body");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(0);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Transparent(scroll);
  scroll->setWidget(body);
  c->addWidget(scroll, 1);

  auto* footer = new QFrame(panel);
  footer->setObjectName("footer");
  auto* f = new QHBoxLayout(footer);
  f->setContentsMargins(20, 12, 20, 16);
  f->setSpacing(9);
  f->addStretch(1);
  cancel_ = EditorButton("cancel", l::CommonCancel(), nullptr, kButtonSecondary, footer);
  confirm_ = EditorButton("confirm", l::FpwidgetsConfirm(), nullptr, kButtonPrimary, footer);
  confirm_->setAccessibleName(Q(l::FpdataMediaDevices() + " · " + l::FpwidgetsConfirm()));
  for (Button* button : {cancel_, confirm_}) {
    button->setFixedHeight(34);
    button->setMinimumWidth(74);
    f->addWidget(button);
  }
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { Close(); });
  QObject::connect(confirm_, &QAbstractButton::clicked, this, [this] {
    if (locked_ || !state_.Err().empty()) return;
    const chromium::Fingerprint patch = state_.Patch();
    Close();
    apply_(patch);
  });
  c->addWidget(footer);
}

QWidget* MediaDevicesDialog::panel() const { return modal_->panel(); }

void MediaDevicesDialog::Show(const chromium::Fingerprint& fp, bool locked, std::optional<chromium::Binding> binding,
                              const KitStyle& style, bool resume) {
  if (resume) {
    state_ = kept_;
  } else {
    state_.Show(fp);
  }
  fp_ = fp;
  locked_ = locked;
  binding_ = std::move(binding);
  style_ = style;
  counts_.at("microphone")->setText(Q(state_.microphone));
  counts_.at("speaker")->setText(Q(state_.speaker));
  counts_.at("camera")->setText(Q(state_.camera));
  {
    const QSignalBlocker block(automatic_);
    automatic_->setChecked(state_.automatic);
  }
  modal_->Restyle(style);
  RestyleAll(modal_->panel(), style);
  Update();
  if (!is_open()) Open();
  automatic_->setFocus();
}

void MediaDevicesDialog::Close() {
  state_.open = false;
  if (is_open()) modal_->Close();
}

void MediaDevicesDialog::Update() {
  if (state_.open) kept_ = state_;
  const KitStyle& s = style_;
  const double base = Base(s);
  const bool automatic = state_.automatic;
  const std::string err = state_.Err();
  automatic_->setEnabled(!locked_);
  modal_->panel()->setStyleSheet(
      QStringLiteral(
          "QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; font-size: %3px; }"
          "QLabel { font-size: %3px; }"
          "QWidget#body { background: transparent; }"
          "QFrame#header { border-bottom: 1px solid %2; }"
          "QFrame#footer { border-top: 1px solid %2; }"
          "QLabel#title { font-size: 16px; font-weight: 600; color: %4; }"
          "QLabel#subtitle { font-size: 12px; color: %5; }"
          "QFrame#automatic-row { background: %6; border: 1px solid %2; border-radius: 8px; }"
          "QLabel#automatic-title { font-weight: 500; color: %4; }"
          "QLabel#automatic-text { font-size: %7px; color: %5; }"
          "QFrame#counts { background: %8; border: 1px solid %2; border-radius: 8px; }"
          "QLabel#counts-title { font-weight: 500; color: %4; }"
          "QLabel#counts-state { font-size: %7px; color: %5; }"
          "QLabel#media-note { font-size: %7px; color: %5; }")
          .arg(Css(s.colors.elevated), Css(s.theme.border))
          .arg(Px(base * 13 / 14))
          .arg(Css(s.theme.text), Css(s.theme.text_muted), Css(s.colors.control_muted))
          .arg(Px(base * 11 / 14))
          .arg(Css(automatic ? s.colors.control_muted : s.theme.surface)));
  card_state_->setText(Q(automatic ? l::FpwidgetsAutomatic() : l::FpwidgetsCustom()));
  for (auto& [key, label] : device_labels_) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Css(automatic ? s.theme.text_muted : s.theme.text)));
  }
  for (auto& [key, field] : counts_) {
    const bool invalid = !automatic && !ed::ValidMediaCount(field->text().toStdString());
    field->setEnabled(!locked_ && !automatic);
    field->setProperty("invalid", invalid);
    field->setStyleSheet(InputStyle(s) + QStringLiteral("QLineEdit { border-radius: 6px; %1 }")
                                             .arg(invalid ? QStringLiteral("border-color: #ff4d4f;") : QString()));
  }
  error_->setVisible(!err.empty());
  error_->setText(Q(err));
  error_->setStyleSheet(QStringLiteral("color: #ff4d4f; font-size: %1px;").arg(Px(base * 12 / 14)));
  note_row_->setVisible(!automatic);
  note_->setText(Q(ed::MediaDeviceSupportMessage(false, binding_ ? &*binding_ : nullptr, fp_)));
  confirm_->SetDisabled(locked_ || !err.empty());
}

}  // namespace wrenmoor::gui
