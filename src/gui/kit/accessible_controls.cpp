#include "gui/kit/accessible_controls.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <algorithm>

namespace wrenmoor::gui {

namespace {

constexpr char kRoleProperty[] = "wrenmoorAccessibleRole";

QString WithoutMnemonics(QString text) {
  for (qsizetype at = text.indexOf(u'&'); at >= 0 && at < text.size(); at = text.indexOf(u'&', at + 1)) {
    text.remove(at, 1);
  }
  return text;
}

// A button whose action, Toggle when it is checkable and Press otherwise,
// is a click.
class AccessibleButton : public QAccessibleWidget {
 public:
  explicit AccessibleButton(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {
    addControllingSignal(button->isCheckable() ? QStringLiteral("toggled(bool)") : QStringLiteral("clicked()"));
  }

  QAccessible::Role role() const override {
    QAccessible::Role otherwise = QAccessible::Button;
    if (button()->isCheckable())
      otherwise = button()->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
    return AccessibleRoleOf(widget(), otherwise);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = button()->isCheckable();
    state.checked = button()->isChecked();
    state.pressed = button()->isDown();
    if (auto* push = qobject_cast<QPushButton*>(button())) state.defaultButton = push->isDefault();
    return state;
  }

  QString text(QAccessible::Text t) const override {
    QString text;
    if (t == QAccessible::Name) {
      text = widget()->accessibleName();
      if (text.isEmpty()) text = WithoutMnemonics(button()->text());
    }
    return text.isEmpty() ? QAccessibleWidget::text(t) : text;
  }

  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << (button()->isCheckable() ? toggleAction() : pressAction());
    return names + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& action) override {
    if (action == toggleAction() || action == pressAction()) {
      if (widget()->isEnabled()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

  QStringList keyBindingsForAction(const QString& action) const override {
    if (action != toggleAction() && action != pressAction()) return {};
    const QKeySequence shortcut = button()->shortcut();
    return shortcut.isEmpty() ? QStringList() : QStringList{shortcut.toString()};
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// A widget of a role its class does not have (a group, a table and its
// rows and cells, a menu); a label of one (a status line) keeps its text as
// its name.
class AccessibleRoleWidget : public QAccessibleWidget {
 public:
  explicit AccessibleRoleWidget(QWidget* widget) : QAccessibleWidget(widget) {}

  QAccessible::Role role() const override { return AccessibleRoleOf(widget(), QAccessible::Client); }

  QString text(QAccessible::Text t) const override {
    QString text = QAccessibleWidget::text(t);
    if (text.isEmpty() && t == QAccessible::Name) {
      if (auto* label = qobject_cast<QLabel*>(widget())) {
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        text = rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
      }
    }
    return text;
  }
};

// A line edit whose text a screen reader changes as a user's edit would:
// a selection of the range replaced by the new text, through the edit's
// validator, input mask and length limit, with textEdited emitted.
class AccessibleLineEdit : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface {
 public:
  explicit AccessibleLineEdit(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {
    addControllingSignal(QStringLiteral("textChanged(const QString&)"));
    addControllingSignal(QStringLiteral("returnPressed()"));
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    QString text;
    if (t == QAccessible::Value) text = Shown();
    if (text.isEmpty()) text = QAccessibleWidget::text(t);
    if (text.isEmpty() && t == QAccessible::Description) text = edit()->placeholderText();
    return text;
  }

  void setText(QAccessible::Text t, const QString& text) override {
    if (t != QAccessible::Value) {
      QAccessibleWidget::setText(t, text);
      return;
    }
    Edit(0, static_cast<int>(edit()->text().size()), text);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = !edit()->isReadOnly();
    state.readOnly = edit()->isReadOnly();
    state.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
    state.selectableText = true;
    return state;
  }

  // The text interface.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !edit()->hasSelectedText()) return;
    *start = edit()->selectionStart();
    *end = *start + static_cast<int>(edit()->selectedText().size());
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) edit()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) edit()->setSelection(start, end - start);
  }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  QString text(int start, int end) const override {
    if (start > end) return {};
    return Shown().mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(edit()->text().size()); }
  QRect characterRect(int offset) const override {
    const QString shown = Shown();
    if (offset < 0 || offset >= shown.size()) return {};
    // The edit keeps its scroll offset to itself: the character's place is
    // measured from the start of the text, as the edit lays it out when
    // the text fits.
    const QFontMetrics metrics(edit()->font());
    const QRect contents = edit()->contentsRect().marginsRemoved(edit()->textMargins());
    const int x = contents.x() + metrics.horizontalAdvance(shown.left(offset));
    QRect r(x, contents.y() + (contents.height() - metrics.height()) / 2,
            std::max(1, metrics.horizontalAdvance(shown.at(offset))), metrics.height());
    r.moveTo(edit()->mapToGlobal(r.topLeft()));
    return r;
  }
  int offsetAtPoint(const QPoint& point) const override {
    return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
  }
  void scrollToSubstring(int start, int end) override {
    edit()->setCursorPosition(end);
    edit()->setCursorPosition(start);
  }
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

  // The editable text interface.
  void deleteText(int start, int end) override { Edit(start, end, QString()); }
  void insertText(int offset, const QString& text) override { Edit(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override { Edit(start, end, text); }

 private:
  QLineEdit* edit() const { return static_cast<QLineEdit*>(widget()); }

  // What the edit shows of its text: nothing of a password.
  QString Shown() const {
    switch (edit()->echoMode()) {
      case QLineEdit::Normal:
        return edit()->text();
      case QLineEdit::NoEcho:
        return {};
      default:
        return QString(edit()->text().size(), u'*');
    }
  }

  void Edit(int start, int end, const QString& text) {
    QLineEdit* e = edit();
    if (e->isReadOnly() || !e->isEnabled()) return;
    const int size = static_cast<int>(e->text().size());
    start = std::clamp(start, 0, size);
    end = std::clamp(end, start, size);
    if (end > start) {
      e->setSelection(start, end - start);
    } else {
      e->deselect();
      e->setCursorPosition(start);
    }
    e->insert(text);
  }
};

QAccessibleInterface* ControlInterface(const QString& class_name, QObject* object) {
  // Asked once for each class of the object's chain, most derived first:
  // answered at the first.
  if (object == nullptr || !object->isWidgetType() || class_name != QLatin1String(object->metaObject()->className())) {
    return nullptr;
  }
  if (auto* edit = qobject_cast<QLineEdit*>(object)) {
    // A spin box speaks for its own edit.
    if (edit->objectName() == QLatin1String("qt_spinbox_lineedit")) return nullptr;
    return new AccessibleLineEdit(edit);
  }
  if (auto* button = qobject_cast<QAbstractButton*>(object)) {
    // Qt's own interfaces keep the menus of the buttons that have one.
    if (auto* push = qobject_cast<QPushButton*>(button); push && push->menu()) return nullptr;
    if (auto* tool = qobject_cast<QToolButton*>(button); tool && tool->menu()) return nullptr;
    return new AccessibleButton(button);
  }
  if (object->property(kRoleProperty).isValid()) return new AccessibleRoleWidget(static_cast<QWidget*>(object));
  return nullptr;
}

// Return and Enter on a focused button click it, as Space does (Qt's
// buttons other than a dialog's push buttons take Space only).
class EnterClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
      return false;
    }
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || qobject_cast<QPushButton*>(button) || !button->hasFocus() || !button->isEnabled()) return false;
    button->click();
    return true;
  }
};

}  // namespace

void SetAccessibleRole(QWidget* widget, QAccessible::Role role) {
  if (AccessibleRoleOf(widget, QAccessible::NoRole) == role) return;
  widget->setProperty(kRoleProperty, static_cast<int>(role));
  // An interface made before (a name set, a text shown while a screen
  // reader listens) would keep its class's role: the next one asked for is
  // made anew.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
    if (made->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
}

QAccessible::Role AccessibleRoleOf(const QWidget* widget, QAccessible::Role otherwise) {
  const QVariant role = widget->property(kRoleProperty);
  return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : otherwise;
}

void InstallAccessibleControls() {
  QAccessible::removeFactory(ControlInterface);
  QAccessible::installFactory(ControlInterface);
  static QPointer<EnterClicks> enter;
  if (!enter && QCoreApplication::instance()) {
    enter = new EnterClicks(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(enter);
  }
}

}  // namespace wrenmoor::gui
