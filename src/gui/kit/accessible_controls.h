// The accessible interfaces of the buttons and line edits, in place of
// Qt's own, which take a screen reader's actions past the code that listens
// to them: Toggle on a check box, switch, tab or card only flips the checked
// state (no click), and text written into a line edit is set (no
// textEdited). Here a button's action is a click and a written text is an
// edit, so that both reach the models as a user's click or typing would;
// Return and Enter on a focused button click it as Space does.
#pragma once

namespace wrenmoor::gui {

// Installs the interfaces for every widget asked about from now on; call
// once the QApplication exists (its own factory, installed as it starts,
// would otherwise be asked first). Installing again changes nothing.
void InstallAccessibleControls();

}  // namespace wrenmoor::gui
