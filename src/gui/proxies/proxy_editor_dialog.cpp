#include "gui/proxies/proxy_editor_dialog.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "base/strings.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/proxy_protocol_fields.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace px = proxies;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  w->setPalette(p);
}

const char* kTabs[] = {"basic", "protocol", "upstream", "advanced"};

// The fields' area: it asks for what is left of the dialog's height,
// min(0.9 × the window's height, 550), once the parts around it (the
// header, the tabs, the notice and the footer) have theirs, so the dialog
// keeps that height whichever tab it shows; the modal frame still caps it
// to the window.
class FieldsArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // What the parts around take, as the panel lays them out now.
  void SetAround(int height) {
    if (height == around_) return;
    around_ = height;
    updateGeometry();
  }
  QSize sizeHint() const override {
    const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return QScrollArea::sizeHint();
    const int wanted = std::min(static_cast<int>(window->height() * 0.9), 550) - around_;
    return {QScrollArea::sizeHint().width(), std::max(1, wanted)};
  }

 private:
  int around_ = 0;
};

}  // namespace

class ProxyEditorDialog::Impl : public ShadedDialog {
 public:
  Impl(QWidget* window, px::ProxyEditor& editor, std::function<void()> changed)
      : ShadedDialog(window, "proxy-editor", Q(locales::ProxiesNewProxy()), 660), e_(editor), changed_(changed) {
    modal_->OnDismiss([this] {
      if (e_.saving) return false;
      e_.open = false;
      return true;
    });
    auto* panel = modal_->panel();
    auto* c = modal_->content();
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    auto* header = new QWidget(panel);
    header->setObjectName("editor-header");
    auto* hr = new QHBoxLayout(header);
    hr->setContentsMargins(20, 15, 20, 15);
    hr->setSpacing(12);
    auto* texts = new QVBoxLayout();
    title_ = new QLabel(header);
    title_->setObjectName("editor-title");
    hint_ = new QLabel(header);
    hint_->setObjectName("editor-hint");
    hint_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(hint_);
    hr->addLayout(texts, 1);
    close_ = new IconButton("close", icons::X(), QString(), 16, header);
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
      e_.Close();
      changed_();
    });
    hr->addWidget(close_, 0, Qt::AlignTop);
    c->addWidget(header);
    auto* tabs_host = new QWidget(panel);
    auto* tr = new QHBoxLayout(tabs_host);
    tr->setContentsMargins(20, 12, 20, 12);
    tabs_ = new SegmentedControl("tabs", TabLabels(), QString(), tabs_host);
    tabs_->SetTabs();
    tabs_->OnPicked([this](int index) {
      e_.tab = kTabs[index];
      ++e_.scroll_top;
      changed_();
    });
    tr->addWidget(tabs_, 1);
    c->addWidget(tabs_host);
    notice_ = new QLabel(panel);
    auto* footer = new QWidget(panel);
    scroll_ = new FieldsArea(panel);
    scroll_->setObjectName("proxy-editor-content");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    c->addWidget(scroll_, 1);
    notice_->setObjectName("editor-notice");
    notice_->setWordWrap(true);
    notice_->setContentsMargins(20, 6, 20, 6);
    c->addWidget(notice_);
    auto* fr = new QHBoxLayout(footer);
    fr->setContentsMargins(20, 11, 20, 11);
    fr->setSpacing(8);
    fr->addStretch(1);
    cancel_ = new Button("cancel", QString(), nullptr, kButtonSecondary, footer);
    save_ = new Button("save", QString(), nullptr, kButtonPrimary, footer);
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
      e_.Close();
      changed_();
    });
    QObject::connect(save_, &QAbstractButton::clicked, this, [this] {
      e_.Submit();
      changed_();
    });
    fr->addWidget(cancel_);
    fr->addWidget(save_);
    c->addWidget(footer);
    // In a low window only the fields' area shrinks (and scrolls): the
    // header, the tabs, the notice and the footer keep their height.
    for (QWidget* fixed : {header, tabs_host, static_cast<QWidget*>(notice_), footer}) {
      fixed->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    scroll_->setMinimumHeight(1);
    Translate();
  }

  // The texts that stay while the dialog is open, in the interface
  // language; the fields follow on their next build.
  void Translate() {
    language_ = AppLocale();
    close_->SetLabel(Q(locales::CommonClose()));
    tabs_->SetLabels(TabLabels());
    tabs_->setAccessibleName(Q(locales::ProxiesConfigurationTabs()));
    cancel_->SetLabel(Q(locales::CommonCancel()));
  }

  static std::vector<QString> TabLabels() {
    return {Q(locales::ProxiesTabBasic()), Q(locales::ProxiesParameters()), Q(locales::ProxiesUpstreamProxy()),
            Q(locales::ProxiesAdvancedSettings())};
  }

  void Refresh() {
    if (!e_.open) {
      if (is_open()) modal_->Close();
      signature_.clear();
      return;
    }
    modal_->SetPanelWidth(660, 0.94);
    if (!is_open()) Open();
    if (AppLocale() != language_) Translate();
    title_->setText(Q(e_.edit ? locales::ProxiesEditProxy() : locales::ProxiesNewProxy()));
    modal_->panel()->setAccessibleName(title_->text());
    hint_->setText(Q(e_.Subscription() ? locales::ProxiesSubscriptionUpstreamHint() : locales::ProxiesFormHint()));
    close_->SetDisabled(e_.saving);
    cancel_->SetDisabled(e_.saving);
    save_->SetLabel(Q(e_.edit ? locales::ProxiesSaveChanges() : locales::ProxiesAddProxy()));
    save_->SetBusy(e_.saving);
    save_->SetDisabled(e_.saving);
    // Protocols without settings of their own have no protocol tab; a
    // switch to one of them while that tab is shown goes back to basic.
    const bool protocol_tab = e_.HasProtocolTab();
    tabs_->SetSegmentShown(1, protocol_tab);
    if (!protocol_tab && e_.tab == "protocol") e_.tab = "basic";
    int index = 0;
    for (int i = 0; i < 4; ++i) {
      if (e_.tab == kTabs[i]) index = i;
    }
    tabs_->SetSelected(index);
    tabs_->setEnabled(!e_.saving);
    notice_->setVisible(!e_.err.empty() && e_.error_field.empty());
    notice_->setText(Q(e_.err));
    Colour(notice_, style_.theme.danger);
    const std::string signature = Signature();
    if (signature != signature_) {
      signature_ = signature;
      Build();
    }
    Update();
    if (scrolled_ != e_.scroll_top) {
      scrolled_ = e_.scroll_top;
      scroll_->verticalScrollBar()->setValue(0);
    }
    // Placed again now that the parts around the fields show their texts.
    modal_->SetPanelWidth(660, 0.94);
    const QWidget* panel = modal_->panel();
    const int whole = panel->hasHeightForWidth() ? panel->heightForWidth(panel->width()) : panel->sizeHint().height();
    scroll_->SetAround(whole - scroll_->sizeHint().height());
    modal_->SetPanelWidth(660, 0.94);
    if (!e_.focus.empty()) {
      if (auto* w = scroll_->widget() ? scroll_->widget()->findChild<QWidget*>(Q("input:" + e_.focus)) : nullptr) {
        w->setFocus();
        scroll_->ensureWidgetVisible(w);
      }
      e_.focus.clear();
    }
  }

  // The shown rows: a change rebuilds the tab.
  std::string Signature() const {
    std::string s = language_ + "|" + e_.tab + "|" + e_.proxy.Protocol + "|" + (e_.authenticated ? "a" : "") +
                    (e_.OptionDisabled() ? "d" : "") + (e_.saving ? "s" : "");
    if (e_.tab == "protocol" || e_.tab == "advanced") {
      for (const auto& section : px::ProtocolFields(e_, e_.tab == "advanced")) {
        s += "|" + section.title + ":" + section.hint;
        for (const auto& f : section.fields) s += "," + f.path;
      }
    }
    for (const auto& [k, v] : e_.visible) s += v ? "|v" + k : "";
    return s;
  }

  QWidget* Row(QWidget* parent, const std::string& key, const std::string& label, QWidget* input,
               const std::string& description = "") {
    auto* row = new QWidget(parent);
    row->setObjectName(Q("row:" + key));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(12);
    std::string text = label;
    const bool required = text.ends_with(" *");
    if (required) text.resize(text.size() - 2);
    auto* l = new QLabel(row);
    l->setObjectName(Q("label:" + key));
    l->setText(required
                   ? Q(text) + QStringLiteral(" <span style='color:%1'>*</span>").arg(Css(style_.colors.accent_ink))
                   : Q(text).toHtmlEscaped());
    l->setTextFormat(Qt::RichText);
    l->setFixedWidth(124);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setContentsMargins(0, 8, 0, 0);
    Colour(l, style_.theme.text_muted);
    r->addWidget(l);
    // Its input (a field, a text box, a check box) and the text fields in
    // it are known to a screen reader by the row's label.
    QList<QWidget*> fields{input};
    for (QLineEdit* field : input->findChildren<QLineEdit*>()) fields.push_back(field);
    for (QWidget* field : fields) {
      if (field->accessibleName().isEmpty()) field->setAccessibleName(Q(text));
    }
    auto* value = new QVBoxLayout();
    value->setSpacing(7);
    value->addWidget(input);
    if (!description.empty()) {
      auto* d = new QLabel(Q(description), row);
      d->setObjectName(Q("description:" + key));
      d->setWordWrap(true);
      Colour(d, style_.theme.text_muted);
      value->addWidget(d);
    }
    auto* err = new QLabel(row);
    err->setObjectName(Q("error:" + key));
    err->setWordWrap(true);
    Colour(err, style_.theme.danger);
    err->hide();
    value->addWidget(err);
    r->addLayout(value, 1);
    return row;
  }

  QLineEdit* LineInput(QWidget* parent, const std::string& key, const std::string& placeholder, bool secret,
                       std::function<void(const std::string&)> edited) {
    auto* input = new QLineEdit(parent);
    input->setObjectName(Q("input:" + key));
    input->setPlaceholderText(Q(placeholder));
    input->setFixedHeight(34);
    if (secret && !(e_.visible.contains(key) && e_.visible.at(key))) input->setEchoMode(QLineEdit::Password);
    QObject::connect(input, &QLineEdit::textEdited, this, [this, key, edited = std::move(edited)](const QString& t) {
      edited(t.toStdString());
      // The refusal named this field: the user is mending it, and the next
      // save checks it again.
      if (e_.error_field == key) {
        e_.err.clear();
        e_.error_field.clear();
      }
      changed_();
    });
    QObject::connect(input, &QLineEdit::returnPressed, this, [this, key] {
      if (e_.Locked() || e_.tab != "basic") return;
      e_.Submit();
      changed_();
    });
    if (secret) {
      auto* eye = new IconButton(
          "visibility", e_.visible[key] ? icons::EyeOff() : icons::Eye(),
          Q(e_.visible[key] ? locales::ProxiesHideCredential() : locales::ProxiesShowCredential()), 14, input);
      eye->setFixedSize(24, 28);
      eye->move(input->width() - 28, 3);
      input->setTextMargins(0, 0, 38, 0);
      QObject::connect(eye, &QAbstractButton::clicked, this, [this, key] {
        e_.visible[key] = !e_.visible[key];
        changed_();
      });
      inputs_eyes_.push_back({input, eye});
    }
    return input;
  }

  void Build() {
    inputs_eyes_.clear();
    lines_.clear();
    texts_.clear();
    selects_.clear();
    checks_.clear();
    option_lines_.clear();
    option_selects_.clear();
    option_checks_.clear();
    route_ = nullptr;
    auto* host = new QWidget();
    host->setObjectName(Q("proxy-editor-" + e_.tab));
    auto* col = new QVBoxLayout(host);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(10);
    if (e_.tab == "basic") {
      BuildBasic(host, col);
    } else if (e_.tab == "upstream") {
      auto* select = new Select(Select::Kind::kPage, "upstream", {}, Q(locales::ProxiesUpstreamProxy()), false, host);
      select->setObjectName("input:upstream");
      select->OnChanged([this](const QVariant& v) {
        if (e_.saving) return;
        e_.proxy.UpstreamProxyID = v.toString().toStdString();
        changed_();
      });
      selects_.push_back({"upstream", select});
      col->addWidget(Row(host, "upstream", locales::ProxiesUpstreamProxy(), select));
      route_ = new QLabel(host);
      route_->setObjectName("upstream-route");
      route_->setWordWrap(true);
      col->addWidget(route_);
    } else {
      BuildOptions(host, col, e_.tab == "advanced");
    }
    col->addStretch(1);
    RestyleAll(host, style_);
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();  // a click inside may be running
    scroll_->setWidget(host);
  }

  void BuildBasic(QWidget* host, QVBoxLayout* col) {
    auto text_row = [&](const std::string& key, const std::string& label, const std::string& placeholder,
                        std::function<void(const std::string&)> set, bool secret = false) {
      auto* input = LineInput(host, key, placeholder, secret, std::move(set));
      lines_.push_back({key, input});
      col->addWidget(Row(host, key, label, input));
    };
    text_row("name", locales::CommonName() + " *", locales::ProxiesPlaceholder(),
             [this](const std::string& t) { e_.proxy.Name = t; });
    auto* protocol = new Select(Select::Kind::kPage, "protocol", {}, Q(locales::CommonProtocol()), false, host);
    protocol->setObjectName("input:protocol");
    std::vector<SelectOption> options;
    for (const auto& row : px::kProxyProtocols) options.push_back({Q(row.value), Q(row.label)});
    protocol->SetOptions(std::move(options));
    protocol->OnChanged([this](const QVariant& v) {
      if (e_.Locked()) return;
      const std::string next = v.toString().toStdString();
      if (next != e_.proxy.Protocol) e_.ChangeProtocol(next);
      changed_();
    });
    selects_.push_back({"protocol", protocol});
    col->addWidget(Row(host, "protocol", locales::CommonProtocol(), protocol));
    text_row("host", locales::CommonHost() + " *", "proxy.example.com / 127.0.0.1",
             [this](const std::string& t) { e_.proxy.Host = t; });
    text_row("port", locales::CommonPort() + " *", "1080", [this](const std::string& t) { e_.port = t; });
    if (!e_.ShowsCredentials()) return;
    auto* box = new QWidget(host);
    box->setObjectName("credentials");
    auto* bc = new QVBoxLayout(box);
    bc->setContentsMargins(0, 12, 0, 0);
    bc->setSpacing(10);
    auto* head = new QHBoxLayout();
    head->addWidget(new QLabel(Q(locales::ProxiesAccountSettings()), box), 1);
    const std::string& p = e_.proxy.Protocol;
    if (px::IsBasicProtocol(p)) {
      auto* auth = new PageCheckBox(Q(locales::ProxiesAuthentication()), box);
      auth->setObjectName("auth");
      QObject::connect(auth, &QAbstractButton::clicked, this, [this](bool on) {
        if (e_.Locked()) return;
        e_.authenticated = on;
        changed_();
      });
      checks_.push_back({"auth", auth});
      head->addWidget(auth);
    }
    bc->addLayout(head);
    col->addWidget(box);
    if (e_.ShowsUsername()) {
      std::string label = locales::CommonUsername() + (p == "socks4" ? "" : " *");
      std::string placeholder;
      if (px::IsUUIDProtocol(p)) {
        label = locales::LabelUUID();
        placeholder = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
      } else if (p == "ssh") {
        label = locales::ProxyFormSSHUsername() + " *";
        placeholder = "root";
      }
      auto* input = LineInput(box, "username", placeholder, px::IsUUIDProtocol(p),
                              [this](const std::string& t) { e_.proxy.Username = t; });
      lines_.push_back({"username", input});
      bc->addWidget(Row(box, "username", label, input));
    }
    if (e_.ShowsPassword()) {
      std::string label = p == "snell"       ? locales::LabelPSK()
                          : p == "shadowtls" ? locales::ProxiesShadowTLSAuth()
                                             : locales::CommonPassword();
      if (e_.PasswordRequired()) label += " *";
      auto* input = LineInput(box, "password", "", true, [this](const std::string& t) { e_.proxy.Password = t; });
      lines_.push_back({"password", input});
      bc->addWidget(Row(box, "password", label, input));
    }
  }

  void BuildOptions(QWidget* host, QVBoxLayout* col, bool advanced) {
    bool first = true;
    for (const auto& section : px::ProtocolFields(e_, advanced)) {
      auto* frame = new QWidget(host);
      frame->setObjectName(Q("section:" + section.title));
      auto* sc = new QVBoxLayout(frame);
      sc->setContentsMargins(0, first ? 0 : 12, 0, 0);
      sc->setSpacing(10);
      if (!first) {
        frame->setStyleSheet(QStringLiteral("QWidget#%1 { border-top: 1px solid %2; }")
                                 .arg(frame->objectName(), Css(style_.theme.border)));
      }
      first = false;
      if (!section.title.empty()) sc->addWidget(new QLabel(Q(section.title), frame));
      for (const auto& spec : section.fields) sc->addWidget(OptionRow(frame, spec));
      if (!section.hint.empty()) {
        auto* hint = new QLabel(Q(section.hint), frame);
        hint->setWordWrap(true);
        Colour(hint, style_.theme.text_muted);
        sc->addWidget(hint);
      }
      col->addWidget(frame);
    }
    if (advanced) {
      auto* raw = new QPlainTextEdit(host);
      raw->setObjectName("raw-options");
      raw->setTabChangesFocus(true);
      raw->setFixedHeight(90);
      raw->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      QObject::connect(raw, &QPlainTextEdit::textChanged, this, [this, raw] {
        if (syncing_) return;
        e_.SetRaw(raw->toPlainText().toStdString());
        changed_();
      });
      texts_.push_back({"raw", {raw, px::FieldKind::kTextarea}});
      col->addWidget(Row(host, "raw", locales::ProxiesRawOptions(), raw));
    }
  }

  QWidget* OptionRow(QWidget* parent, const px::OptionSpec& spec) {
    using px::OptionKind;
    const std::string path = spec.path;
    QWidget* input = nullptr;
    switch (spec.kind) {
      case OptionKind::kField: {
        const bool multi = spec.field == px::FieldKind::kLines || spec.field == px::FieldKind::kCertificate ||
                           spec.field == px::FieldKind::kTextarea || spec.field == px::FieldKind::kHeaders;
        if (multi) {
          auto* t = new QPlainTextEdit(parent);
          t->setObjectName(Q("input:" + path));
          t->setTabChangesFocus(true);
          t->setPlaceholderText(Q(spec.placeholder));
          t->setFixedHeight(path == "private_key" ? 112 : 76);
          t->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
          const px::FieldKind kind = spec.field;
          QObject::connect(t, &QPlainTextEdit::textChanged, this, [this, t, path, kind] {
            if (syncing_) return;
            e_.EditField(path, kind, t->toPlainText().toStdString());
            changed_();
          });
          texts_.push_back({path, {t, spec.field}});
          input = t;
        } else {
          const px::FieldKind kind = spec.field;
          auto* l = LineInput(parent, path, spec.placeholder, kind == px::FieldKind::kSecret,
                              [this, path, kind](const std::string& t) { e_.EditField(path, kind, t); });
          option_lines_.push_back({path, {l, kind}});
          input = l;
        }
        break;
      }
      case OptionKind::kSelect:
      case OptionKind::kSecurity:
      case OptionKind::kTransport: {
        auto* s = new Select(Select::Kind::kPage, spec.kind == OptionKind::kSecurity ? "security" : path, {},
                             Q(spec.label), false, parent);
        s->setObjectName(Q("input:" + path));
        std::vector<SelectOption> options;
        for (const auto& c : spec.choices) options.push_back({Q(c.value), Q(c.label)});
        s->SetOptions(std::move(options));
        const px::OptionSpec copy = spec;
        s->OnChanged([this, copy](const QVariant& v) {
          const std::string value = v.toString().toStdString();
          if (copy.kind == OptionKind::kSecurity) {
            e_.SetSecurity(value);
          } else if (copy.kind == OptionKind::kTransport) {
            e_.SetTransport(value);
          } else {
            e_.Pick(copy.path, value, px::SelectShown(e_, copy));
          }
          changed_();
        });
        option_selects_.push_back({spec, s});
        input = s;
        break;
      }
      case OptionKind::kToggle:
      case OptionKind::kObjectToggle: {
        auto* box = new PageCheckBox(QString(), parent);
        box->setObjectName(Q("input:" + path));
        const px::OptionSpec copy = spec;
        QObject::connect(box, &QAbstractButton::clicked, this, [this, copy](bool on) {
          if (copy.kind == OptionKind::kToggle) {
            e_.SetToggle(copy.path, on);
          } else {
            e_.SetObjectToggle(copy.path, on, copy.object);
          }
          changed_();
        });
        option_checks_.push_back({spec, box});
        input = box;
        break;
      }
    }
    return Row(parent, path, spec.label, input);
  }

  void Update() {
    const bool locked = e_.Locked();
    const bool options_off = e_.OptionDisabled();
    auto set_line = [&](QLineEdit* l, const std::string& text, bool disabled) {
      if (!l->hasFocus() && l->text().toStdString() != text) l->setText(Q(text));
      l->setEnabled(!disabled);
    };
    for (auto& [key, l] : lines_) {
      std::string text = key == "name"       ? e_.proxy.Name
                         : key == "host"     ? e_.proxy.Host
                         : key == "port"     ? e_.port
                         : key == "username" ? e_.proxy.Username
                                             : e_.proxy.Password;
      set_line(l, text, locked);
    }
    for (auto& [path, lk] : option_lines_) set_line(lk.first, e_.FieldText(path, lk.second), options_off);
    syncing_ = true;
    for (auto& [path, tk] : texts_) {
      const std::string text = path == "raw" ? e_.proxy.ConfigJSON : e_.FieldText(path, tk.second);
      if (!tk.first->hasFocus() && tk.first->toPlainText().toStdString() != text) tk.first->setPlainText(Q(text));
      tk.first->setEnabled(path == "raw" ? !locked : !options_off);
    }
    syncing_ = false;
    for (auto& [key, s] : selects_) {
      if (key == "protocol") {
        s->SetValue(Q(e_.proxy.Protocol));
        s->setEnabled(!locked);
      } else {
        std::vector<SelectOption> options;
        for (const auto& c : e_.UpstreamChoices()) options.push_back({Q(c.value), Q(c.label), nullptr, c.disabled});
        s->SetOptions(std::move(options));
        s->SetValue(Q(e_.proxy.UpstreamProxyID));
        s->setEnabled(!e_.saving);
      }
    }
    if (route_ && e_.tab == "upstream") route_->setText(Q(e_.RouteText()));
    for (auto& [spec, s] : option_selects_) {
      s->SetValue(Q(px::SelectShown(e_, spec)));
      s->setEnabled(!options_off);
    }
    for (auto& [spec, b] : option_checks_) {
      b->setChecked(spec.kind == px::OptionKind::kToggle ? e_.OptionBool(spec.path)
                                                         : e_.OptionBool(spec.path + ".enabled"));
      b->setEnabled(!options_off);
    }
    for (auto& [key, b] : checks_) {
      b->setChecked(e_.authenticated);
      b->setEnabled(!locked);
    }
    for (auto& [input, eye] : inputs_eyes_) eye->move(std::max(0, input->width() - 28), 3);
    // Errors under their fields.
    if (auto* host = scroll_->widget()) {
      for (QLabel* err : host->findChildren<QLabel*>()) {
        if (!err->objectName().startsWith("error:")) continue;
        const std::string key = err->objectName().mid(6).toStdString();
        std::string text;
        if (e_.error_field == key) {
          text = e_.err;
        } else if (e_.number_errors.contains(key) && e_.number_errors.at(key)) {
          text = locales::ProxiesRequiredFields();
        } else if (key == "raw" && !px::ProxyFormOptions(e_.proxy.ConfigJSON).second) {
          text = locales::ProxiesInvalidOptions();
        }
        err->setText(Q(text));
        err->setVisible(!text.empty());
      }
    }
  }

  void Restyle(const KitStyle& style) {
    style_ = style;
    RestyleAll(modal_.data(), style);
    // The header, the tabs, the fields and the footer bring their own
    // padding and lines: the panel adds none.
    modal_->content()->setContentsMargins(0, 0, 0, 0);
    modal_->content()->setSpacing(0);
    QFont f = title_->font();
    f.setPixelSize(static_cast<int>(style.font(8.0 / 7.0)));
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    Colour(hint_, style.theme.text_muted);
    signature_.clear();
  }

  px::ProxyEditor& e_;
  std::function<void()> changed_;
  KitStyle style_;
  std::string signature_;
  std::string language_;  // of the texts
  std::uint64_t scrolled_ = 0;
  bool syncing_ = false;
  QLabel* title_;
  QLabel* hint_;
  IconButton* close_;
  SegmentedControl* tabs_;
  FieldsArea* scroll_;
  QLabel* notice_;
  Button* cancel_;
  Button* save_;
  QLabel* route_ = nullptr;
  std::vector<std::pair<std::string, QLineEdit*>> lines_;
  std::vector<std::pair<std::string, std::pair<QLineEdit*, px::FieldKind>>> option_lines_;
  std::vector<std::pair<std::string, std::pair<QPlainTextEdit*, px::FieldKind>>> texts_;
  std::vector<std::pair<std::string, Select*>> selects_;
  std::vector<std::pair<px::OptionSpec, Select*>> option_selects_;
  std::vector<std::pair<px::OptionSpec, PageCheckBox*>> option_checks_;
  std::vector<std::pair<std::string, PageCheckBox*>> checks_;
  std::vector<std::pair<QLineEdit*, IconButton*>> inputs_eyes_;
};

ProxyEditorDialog::ProxyEditorDialog(QWidget* window, px::ProxyEditor& editor, std::function<void()> changed)
    : QObject(window), impl_(std::make_unique<Impl>(window, editor, std::move(changed))) {}
ProxyEditorDialog::~ProxyEditorDialog() = default;
void ProxyEditorDialog::Refresh() { impl_->Refresh(); }
void ProxyEditorDialog::Restyle(const KitStyle& style) { impl_->Restyle(style); }
QWidget* ProxyEditorDialog::panel() const { return impl_->modal()->panel(); }
bool ProxyEditorDialog::is_open() const { return impl_->is_open(); }

}  // namespace wrenmoor::gui
