#include "gui/settings/settings_startup_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "gui/kit/glass.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/settings/settings_host.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString Style(Color color, double size, int weight = 400) {
  return QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
      .arg(Css(color))
      .arg(std::max(1, static_cast<int>(std::lround(size))))
      .arg(weight);
}

}  // namespace

StartupChecksPanel::StartupChecksPanel(QWidget* window, SettingsHost* host)
    : ShadedDialog(window, "startup-checks", QString(), 512), host_(host) {
  const locales::Messages m(AppLocale());
  QVBoxLayout* content = modal_->content();
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 16);
  header->setSpacing(12);
  auto* tile = new QLabel(QStringLiteral("⚠"), modal_->panel());
  tile->setFixedSize(36, 36);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(
      QStringLiteral("color: #f59e0b; background: rgba(245, 158, 11, 28);"
                     " border: 1px solid rgba(245, 158, 11, 56); border-radius: 12px;"));
  header->addWidget(tile, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new QLabel(modal_->panel());
  title_->setObjectName(QStringLiteral("startup-title"));
  subtitle_ = new QLabel(modal_->panel());
  subtitle_->setObjectName(QStringLiteral("startup-count"));
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  header->addLayout(titles, 1);
  close_ = new IconButton("startup-close", icons::X(), Q(m.CommonClose()), 13, modal_->panel());
  close_->setObjectName(QStringLiteral("startup-close"));
  Relabel(close_, [b = close_] { b->SetLabel(Q(locales::CommonClose())); });
  connect(close_, &QAbstractButton::clicked, this, [this] { CloseForTheRun(false); });
  header->addWidget(close_, 0, Qt::AlignTop);
  content->addLayout(header);

  scroll_ = new QScrollArea(modal_->panel());
  QScrollArea* scroll = scroll_;
  scroll->setObjectName(QStringLiteral("startup-items"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rows_box_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(rows_box_);
  rows_->setContentsMargins(20, 0, 20, 0);
  rows_->setSpacing(8);
  scroll->setWidget(rows_box_);
  content->addWidget(scroll, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 24, 20, 16);
  footer->setSpacing(8);
  hint_ = new QLabel(Q(m.StartupManageComponentsHint()), modal_->panel());
  hint_->setWordWrap(true);
  Relabel(hint_, [t = hint_] { t->setText(Q(locales::StartupManageComponentsHint())); });
  footer->addWidget(hint_, 1);
  snooze_ = new Button("snooze", Q(m.StartupSnoozeToday()), nullptr, kButtonGhost, modal_->panel());
  snooze_->setObjectName(QStringLiteral("snooze"));
  Relabel(snooze_, [b = snooze_] { b->SetLabel(Q(locales::StartupSnoozeToday())); });
  connect(snooze_, &QAbstractButton::clicked, this, [this] { CloseForTheRun(true); });
  dismiss_ = new Button("dismiss", Q(m.CommonDismiss()), nullptr, kButtonSecondary, modal_->panel());
  dismiss_->setObjectName(QStringLiteral("dismiss"));
  Relabel(dismiss_, [b = dismiss_] { b->SetLabel(Q(locales::CommonDismiss())); });
  connect(dismiss_, &QAbstractButton::clicked, this, [this] { CloseForTheRun(false); });
  footer->addWidget(snooze_);
  footer->addWidget(dismiss_);
  content->addLayout(footer);

  // Closed by the dialog itself (Escape): the checks end for the run.
  modal_->OnClosed([this] {
    shade_->hide();
    if (host_->startup().open()) host_->startup().Dismiss("");
  });
}

// The buttons end the checks and close the panel at once: nothing else may
// come to draw a frame until the user acts again.
void StartupChecksPanel::CloseForTheRun(bool snooze) {
  if (snooze) {
    host_->startup().Snooze();
  } else {
    host_->startup().Dismiss("");
  }
  if (modal_->is_open()) modal_->Close();
}

// The list is as tall as its rows up to 60 % of the window; only past that
// does it scroll.
void StartupChecksPanel::FitRows() {
  const QWidget* window = modal_->parentWidget();
  const int limit = window ? window->height() * 3 / 5 : QWIDGETSIZE_MAX;
  const int width = modal_->panel()->width() > 0 ? modal_->panel()->width() : 512;
  const int rows = rows_box_->hasHeightForWidth() ? rows_box_->heightForWidth(width) : rows_box_->sizeHint().height();
  scroll_->setMinimumHeight(std::min(rows, limit));
  scroll_->setMaximumHeight(limit);
}

void StartupChecksPanel::Refresh(const KitStyle& style) {
  settings::StartupChecks& checks = host_->startup();
  checks.Frame();
  if (!checks.open()) {
    if (modal_->is_open()) modal_->Close();
    return;
  }
  const locales::Messages m(AppLocale());
  const QString title = Q(checks.Title());
  modal_->panel()->setAccessibleName(title);
  title_->setText(title);
  title_->setStyleSheet(Style(style.theme.text, style.font(0.875), 600));
  subtitle_->setText(Q(checks.Subtitle()));
  subtitle_->setStyleSheet(Style(style.theme.text_muted, style.font(0.75)));
  hint_->setStyleSheet(Style(style.theme.text_muted, style.font(11.0 / 14)));
  Rebuild(style);
  modal_->Restyle(style);
  RestyleAll(modal_->panel(), style);
  FitRows();
  if (!modal_->is_open()) Open();
}

void StartupChecksPanel::Rebuild(const KitStyle& style) {
  settings::StartupChecks& checks = host_->startup();
  std::vector<settings::StartupRowLook> looks;
  QString signature;
  for (const settings::StartupItem& item : checks.items()) {
    looks.push_back(checks.Row(item));
    const settings::StartupRowLook& row = looks.back();
    signature += Q(item.id + "|" + row.button + "|" + (row.enabled ? "1" : "0") + "\n");
  }
  signature += style.theme.dark ? QStringLiteral("dark") : QStringLiteral("light");
  // The rows' titles and states are in the language they were made in.
  signature += Q("|" + AppLocale());
  if (signature == shown_) return;
  shown_ = signature;
  while (QLayoutItem* old = rows_->takeAt(0)) {
    if (QWidget* w = old->widget()) w->deleteLater();
    delete old;
  }
  const bool dark = style.theme.dark;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const settings::StartupItem item = checks.items()[i];
    const settings::StartupRowLook& look = looks[i];
    auto* row = new QFrame(rows_box_);
    row->setAccessibleName(Q(look.title));
    row->setStyleSheet(
        QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 12px; background: %3; }")
            .arg(Q(item.id).replace('/', '_'), Css(style.colors.control_border), Css(style.theme.surface)));
    row->setObjectName(Q(item.id).replace('/', '_'));
    row->setProperty("item", Q(item.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(8);
    auto* name = new QLabel(Q(look.title), row);
    name->setStyleSheet(Style(style.theme.text, style.font(0.75), 500));
    name_row->addWidget(name);
    Color ink = style.theme.text_muted;
    Color back = style.colors.control_muted;
    Color border = style.colors.control_border;
    if (item.status == "new_version") {
      ink = dark ? Hex("#8bc7ae") : Hex("#287352");
      back = dark ? WithAlpha(Hex("#79b9a3"), 0.1) : Hex("#eaf3ee");
      border = dark ? WithAlpha(Hex("#79b9a3"), 0.25) : Hex("#bed8ca");
    } else if (item.status == "update_avail") {
      ink = dark ? Hex("#dfba7c") : Hex("#91601d");
      back = dark ? WithAlpha(Hex("#cda35b"), 0.1) : Hex("#faf1e2");
      border = dark ? WithAlpha(Hex("#cda35b"), 0.25) : Hex("#e4cea9");
    }
    auto* pill = new QLabel(Q(look.status), row);
    pill->setObjectName(QStringLiteral("status"));
    pill->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 5px;"
                                       " padding: 2px 6px; font-size: 10px; font-weight: 500;")
                            .arg(Css(ink), Css(back), Css(border)));
    name_row->addWidget(pill);
    name_row->addStretch(1);
    texts->addLayout(name_row);
    for (const std::string& text : look.version_lines) {
      auto* version = new QLabel(Q(text), row);
      version->setObjectName(QStringLiteral("version"));
      version->setStyleSheet(Style(style.theme.text_muted, style.font(11.0 / 14)));
      texts->addWidget(version);
    }
    line->addLayout(texts, 1);
    auto* action = new Button("action", Q(look.button),
                              look.running  ? &icons::LoaderCircle()
                              : look.update ? &icons::RefreshCw()
                                            : &icons::Download(),
                              kButtonCreate, row);
    action->setObjectName(QStringLiteral("action"));
    action->SetBusy(look.running);
    action->SetDisabled(!look.enabled);
    connect(action, &QAbstractButton::clicked, this, [this, item] { host_->startup().Action(item); });
    line->addWidget(action, 0, Qt::AlignVCenter);
    column->addLayout(line);
    if (look.notes) {
      auto* notes = new QLabel(Q(*look.notes), row);
      notes->setObjectName(QStringLiteral("notes"));
      notes->setWordWrap(true);
      notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
      notes->setStyleSheet(
          Style(style.theme.text_muted, style.font(11.0 / 14)) +
          QStringLiteral(" padding-top: 10px; border-top: 1px solid %1;").arg(Css(style.theme.border)));
      column->addWidget(notes);
    }
    rows_->addWidget(row);
  }
  rows_->addStretch(1);
}

}  // namespace wrenmoor::gui
