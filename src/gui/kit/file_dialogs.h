// The window's file dialogs. They open in the folder of the last file the
// user chose in one this run, else in the home folder; never in the
// program's working directory (which is "/" when the desktop starts it).
#pragma once

#include <QString>

class QWidget;

namespace wrenmoor::gui {

// The path a file dialog starts at; `file_name`, when given, is proposed in
// that folder (a save dialog's default name).
QString FileDialogStart(const QString& file_name = {});
// Notes the file the user chose; nothing for an empty path (a cancelled
// dialog).
void RememberFileDialogChoice(const QString& path);

// The file the user chose, empty when the dialog was cancelled.
QString PickFileToOpen(QWidget* parent, const QString& title, const QString& filter = {});
QString PickFileToSave(QWidget* parent, const QString& title, const QString& file_name, const QString& filter = {});

}  // namespace wrenmoor::gui
