#include "gui/kit/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace wrenmoor::gui {
namespace {

QString& LastFolder() {
  static QString folder;
  return folder;
}

QString Remembered(const QString& path) {
  RememberFileDialogChoice(path);
  return path;
}

}  // namespace

void RememberFileDialogChoice(const QString& path) {
  if (!path.isEmpty()) LastFolder() = QFileInfo(path).absolutePath();
}

QString FileDialogStart(const QString& file_name) {
  QString folder = LastFolder();
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  return file_name.isEmpty() ? folder : QDir(folder).filePath(file_name);
}

QString PickFileToOpen(QWidget* parent, const QString& title, const QString& filter) {
  return Remembered(QFileDialog::getOpenFileName(parent, title, FileDialogStart(), filter));
}

QString PickFileToSave(QWidget* parent, const QString& title, const QString& file_name, const QString& filter) {
  return Remembered(QFileDialog::getSaveFileName(parent, title, FileDialogStart(file_name), filter));
}

}  // namespace wrenmoor::gui
