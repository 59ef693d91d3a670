// The accessible interfaces of the buttons and line edits, in place of
// Qt's own, which take a screen reader's actions past the code that listens
// to them: Toggle on a check box, switch, tab or card only flips the checked
// state (no click), and text written into a line edit is set (no
// textEdited). Here a button's action is a click and a written text is an
// edit, so that both reach the models as a user's click or typing would;
// Return and Enter on a focused button click it as Space does.
#pragma once

#include <QAccessible>

class QWidget;

namespace wrenmoor::gui {

// Installs the interfaces for every widget asked about from now on; call
// once the QApplication exists (its own factory, installed as it starts,
// would otherwise be asked first). Installing again changes nothing.
void InstallAccessibleControls();

// What `widget` is to a screen reader when its class does not say it: a
// segment a radio button or a page tab, a row of boxes a table row, a label
// a status line. A checkable button with the role of a radio button, page
// tab or menu item reports its checked state; a label keeps its text as its
// name.
void SetAccessibleRole(QWidget* widget, QAccessible::Role role);

// The role SetAccessibleRole gave `widget`, else `otherwise`.
QAccessible::Role AccessibleRoleOf(const QWidget* widget, QAccessible::Role otherwise);

}  // namespace wrenmoor::gui
