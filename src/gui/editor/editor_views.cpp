#include "gui/editor/editor_views.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <cmath>

#include "gui/editor/fpdata.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor_views {

int Px(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

void Colour(QLabel* label, Color color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ToQColor(color));
  label->setPalette(p);
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string CutCodePoints(const std::string& text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

Button* EditorButton(const std::string& key, const std::string& label, const icons::LineIcon* icon, int kind,
                     QWidget* parent) {
  auto* button = new Button(key, Q(label), icon, kind, parent);
  button->setFixedHeight(kind == kButtonLink ? 30 : 36);
  return button;
}

QPlainTextEdit* EditorArea(const std::string& key, const std::string& placeholder, int height, bool monospace,
                           QWidget* parent) {
  auto* area = new QPlainTextEdit(parent);
  area->setObjectName(Q(key));
  area->setPlaceholderText(Q(placeholder));
  area->setFixedHeight(height);
  area->setTabChangesFocus(true);
  if (monospace) area->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  return area;
}

void Transparent(QScrollArea* area) {
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setAutoFillBackground(false);
  if (QWidget* inner = area->widget()) inner->setAutoFillBackground(false);
}

QString InputStyle(const KitStyle& style) {
  return QStringLiteral(
             "QLineEdit, QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 5px;"
             " padding: 6px 10px; color: %3; font-size: %4px; }"
             " QLineEdit:focus, QPlainTextEdit:focus { border-color: %5; }")
      .arg(Css(style.theme.surface), Css(style.colors.control_border), Css(style.theme.text))
      .arg(Px(style.font(13.0 / 14)))
      .arg(Css(style.theme.accent));
}

void FieldColumn::setGeometry(const QRect& rect) {
  QVBoxLayout::setGeometry(rect);
  const int start = contentsRect().x();
  for (int i = 0; i < count(); ++i) {
    QLayoutItem* item = itemAt(i);
    if (item->alignment() & Qt::AlignHorizontal_Mask) continue;
    if (QWidget* w = item->widget()) {
      if (w->x() != start) w->move(start, w->y());
    } else if (QLayout* inner = item->layout()) {
      const QRect box = inner->geometry();
      if (box.x() != start) inner->setGeometry(box.translated(start - box.x(), 0));
    }
  }
}

QSize FieldColumn::maximumSize() const {
  QSize size = QVBoxLayout::maximumSize();
  size.setWidth(QLAYOUTSIZE_MAX);
  return size;
}

QWidget* LabelledRow(QWidget* parent, const KitStyle& style, const std::string& key, const std::string& label,
                     QVBoxLayout** content) {
  auto* row = new QWidget(parent);
  row->setObjectName(Q("field-" + key));
  auto* r = new QHBoxLayout(row);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(14);
  auto* name = new QLabel(Q(label), row);
  name->setObjectName("label");
  name->setFixedWidth(100);
  name->setWordWrap(true);  // a long label takes a second line rather than being cut
  name->setAlignment(Qt::AlignRight | Qt::AlignTop);
  name->setContentsMargins(0, 7, 0, 0);
  name->setStyleSheet(QStringLiteral("font-weight: 500; font-size: %1px; color: %2;")
                          .arg(Px(style.font(13.0 / 14)))
                          .arg(Css(style.theme.text)));
  r->addWidget(name, 0, Qt::AlignTop);
  *content = new FieldColumn();
  (*content)->setSpacing(8);
  r->addLayout(*content, 1);
  return row;
}

void TintSwitch(SettingSwitch* button) {
  button->SetLookAdjust([](const KitStyle& style, Color track, bool hovered, bool pressed) {
    if (pressed) return Mix(track, style.theme.text, 0.12);
    return hovered ? Mix(track, style.theme.text, 0.08) : track;
  });
}

namespace {

// Names `control` for a screen reader by the label of the labelled row it
// is placed in (the label's buddy), in whatever language the label shows.
class RowLabelBuddy : public QObject {
 public:
  explicit RowLabelBuddy(QWidget* control) : QObject(control) { control->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ParentChange) return false;
    auto* control = static_cast<QWidget*>(watched);
    QWidget* row = control->parentWidget();
    if (!row || !row->objectName().startsWith(QStringLiteral("field-"))) return false;
    if (auto* label = row->findChild<QLabel*>(QStringLiteral("label"), Qt::FindDirectChildrenOnly);
        label && !label->buddy()) {
      label->setBuddy(control);
    }
    return false;
  }
};

void NameByRowLabel(QWidget* control) { new RowLabelBuddy(control); }

}  // namespace

SegmentedControl* OptionSegment(QWidget* parent, const std::string& key, const std::string& current,
                                const std::vector<std::pair<std::string, std::string>>& options, bool disabled,
                                std::function<void(const std::string&)> picked) {
  std::vector<QString> labels;
  int selected = -1;
  for (std::size_t i = 0; i < options.size(); ++i) {
    labels.push_back(Q(options[i].second));
    if (options[i].first == current && selected < 0) selected = static_cast<int>(i);
  }
  auto* control = new SegmentedControl("seg-" + key, labels, QString(), parent);
  NameByRowLabel(control);
  control->SetSelected(std::max(selected, 0));
  control->setEnabled(!disabled);
  const auto help = editor::FingerprintOptionHelp();
  if (auto texts = help.find(key); texts != help.end()) {
    auto text = texts->second.find(current);
    control->setToolTip(text == texts->second.end() ? QString() : Q(text->second));
  }
  control->OnPicked([options, current, picked = std::move(picked)](int index) {
    const std::string& value = options[static_cast<std::size_t>(index)].first;
    if (value.empty() || value == current) return;
    picked(value);
  });
  return control;
}

DialogFrame EditorDialogFrame(FloatingModal* modal, int width, const QMargins& header, const QMargins& body,
                              int body_spacing, const std::string& close_key, std::function<void()> close) {
  modal->SetPanelWidth(width, 0.96);
  DialogFrame frame{};
  frame.column = modal->content();
  frame.column->setContentsMargins(0, 0, 0, 0);
  frame.column->setSpacing(0);
  QFrame* panel = modal->panel();
  frame.header = new QFrame(panel);
  frame.header->setObjectName("header");
  frame.header_row = new QHBoxLayout(frame.header);
  frame.header_row->setContentsMargins(header);
  frame.header_row->setSpacing(16);
  auto* button =
      new ProfileIconButton(close_key, icons::X(), Q(locales::CommonClose()), false, false, 18, frame.header);
  button->setFixedSize(28, 28);
  QObject::connect(button, &QAbstractButton::clicked, frame.header, [close = std::move(close)] { close(); });
  frame.header_row->addWidget(button, 0, Qt::AlignTop);
  frame.column->addWidget(frame.header);
  frame.body = new QWidget(panel);
  frame.body->setObjectName("body");
  frame.body_column = new QVBoxLayout(frame.body);
  frame.body_column->setContentsMargins(body);
  frame.body_column->setSpacing(body_spacing);
  return frame;
}

}  // namespace wrenmoor::gui::editor_views
