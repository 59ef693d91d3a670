#include "gui/editor/editor_fp_select.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "gui/editor/editor_views.h"
#include "gui/kit/glass.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace ed = editor;
using namespace editor_views;

EditorFpSelect::EditorFpSelect(const std::string& id, std::vector<locales::FpPreset> options, const std::string& label,
                               QWidget* parent)
    : QPushButton(parent), id_(id), options_(std::move(options)) {
  setObjectName(Q("select-" + id));
  setAccessibleName(Q(label));
  setFixedHeight(40);
  setMaximumWidth(352);
  setMinimumWidth(0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  QObject::connect(this, &QPushButton::clicked, this, [this] {
    if (popover_) {
      popover_->close();
      return;
    }
    Open();
  });
}

void EditorFpSelect::SetValue(const std::string& current, const std::string& placeholder) {
  current_ = current;
  list_ = ed::FpSelectOptions(current, options_, placeholder);
  setText(Q(list_.display));
  Paint();
}

void EditorFpSelect::SetDisabled(bool disabled) {
  disabled_ = disabled;
  setEnabled(!disabled);
  if (disabled && popover_) popover_->close();
  Paint();
}

void EditorFpSelect::Restyle(const KitStyle& style) {
  style_ = style;
  Paint();
}

void EditorFpSelect::Paint() {
  const KitStyle& s = style_;
  const double base = s.theme.font_size > 0 ? s.theme.font_size : 13;
  const bool open = popover_ != nullptr;
  setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 11px; border-radius: 8px;"
                               " border: 1px solid %1; background: %2; color: %3; font-size: %4px; font-weight: 400; }"
                               "QPushButton:hover, QPushButton:focus { border-color: %5; }")
                    .arg(Css(open ? s.theme.accent : s.colors.control_border),
                         Css(disabled_ ? s.colors.control_muted : s.theme.surface),
                         Css(disabled_ || list_.placeholder ? s.theme.text_muted : s.theme.text))
                    .arg(Px(base))
                    .arg(Css(s.theme.accent)));
}

void EditorFpSelect::Open() {
  if (disabled_) return;
  popover_ = new FloatingPopover(this, "picker");
  popover_->setFixedWidth(std::max(352, width()));
  popover_->setMaximumHeight(310);
  popover_->OnClosed([this] {
    search_ = nullptr;
    scroll_ = nullptr;
    if (popover_) popover_->deleteLater();
    popover_ = nullptr;
    Paint();
  });
  QVBoxLayout* c = popover_->content();
  search_ = new SearchField(SearchField::Kind::kInline, "search", Q(locales::FpwidgetsSearchKeywords()), popover_);
  search_->input()->installEventFilter(this);
  search_->OnChanged([this](const std::string&) {
    active_ = 0;
    Fill();
    scroll_->verticalScrollBar()->setValue(0);
  });
  c->addWidget(search_);
  scroll_ = new QScrollArea(popover_);
  scroll_->setObjectName("options");
  scroll_->setWidgetResizable(true);
  scroll_->setMaximumHeight(252);
  scroll_->setFrameShape(QFrame::NoFrame);
  Transparent(scroll_);
  rows_box_ = new QWidget(scroll_);
  rows_ = new QVBoxLayout(rows_box_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  scroll_->setWidget(rows_box_);
  c->addWidget(scroll_);
  active_ = list_.current;
  Fill();
  popover_->Open();
  Paint();
  search_->input()->setFocus();
  scroll_->verticalScrollBar()->setValue(ed::FpSelectScroll(active_));
}

void EditorFpSelect::Fill() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  filtered_ = ed::FpSelectFilter(list_.rows, search_ ? search_->text() : std::string());
  active_ = std::min(active_, std::max(0, static_cast<int>(filtered_.size()) - 1));
  for (std::size_t i = 0; i < filtered_.size(); ++i) {
    auto* row = new QPushButton(Q(filtered_[i].DisplayLabel()), rows_box_);
    row->setObjectName(Q(filtered_[i].Value));
    row->setFixedHeight(ed::kFpSelectRowHeight);
    row->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0 10px; border: none; border-radius: 6px;"
                       " color: %1; background: %2; }")
            .arg(Css(style_.theme.text), Css(static_cast<int>(i) == active_ ? style_.colors.control_muted : Color{})));
    QObject::connect(row, &QPushButton::clicked, this, [this, i] { Pick(static_cast<int>(i)); });
    rows_->addWidget(row);
    row->show();
  }
  if (filtered_.empty()) {
    auto* none = new QLabel(Q(locales::ExtensionsNoResults()), rows_box_);
    none->setObjectName("no-results");
    none->setAlignment(Qt::AlignCenter);
    rows_->addWidget(none);
    none->show();
  }
  rows_->addStretch(1);
}

void EditorFpSelect::Move(int active) {
  active_ = active;
  Fill();
  scroll_->verticalScrollBar()->setValue(ed::FpSelectScroll(active_));
}

void EditorFpSelect::Pick(int index) {
  if (index < 0 || index >= static_cast<int>(filtered_.size())) return;
  const std::string value = filtered_[static_cast<std::size_t>(index)].Value;
  if (popover_) popover_->close();
  if (picked_) picked_(value);
}

bool EditorFpSelect::eventFilter(QObject* watched, QEvent* event) {
  if (search_ && watched == search_->input() && event->type() == QEvent::KeyPress) {
    const int n = static_cast<int>(filtered_.size());
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (n > 0) Pick(active_);
      return true;
    }
    if (n == 0) return false;
    if (key == Qt::Key_Down)
      Move((active_ + 1) % n);
    else if (key == Qt::Key_Up)
      Move((active_ + n - 1) % n);
    else if (key == Qt::Key_Home)
      Move(0);
    else if (key == Qt::Key_End)
      Move(n - 1);
    else
      return false;
    return true;
  }
  return QPushButton::eventFilter(watched, event);
}

}  // namespace wrenmoor::gui
