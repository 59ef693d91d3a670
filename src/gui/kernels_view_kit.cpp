/*
 * Builds named, styled Qt widgets from UTF-8 strings and gives the page dialogs their show and
 * rebuild steps. Each widget belongs to the parent passed in, so callers need not delete it.
 * Follow hands back the open flag, so a subclass can skip Rebuild for a closed dialog.
 */
#include "gui/kernels_view_kit.h"

#include <QBoxLayout>
#include <QLabel>
#include <algorithm>
#include <cmath>

#include "gui/qt_colors.h"

namespace wrenmoor::gui::kernelviews {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* Text(QWidget* parent, const std::string& text, double size, Color color, int weight, const char* key) {
  auto* label = new QLabel(Q(text), parent);
  if (key) label->setObjectName(key);
  // The size is rounded to whole pixels and kept at one or more: 12.5 gives 13, 0.3 gives 1.
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                           .arg(Css(color))
                           .arg(std::max(1, static_cast<int>(std::lround(size))))
                           .arg(weight));
  return label;
}

Button* Keyed(const char* key, const std::string& label, const icons::LineIcon* icon, int kind, QWidget* parent) {
  auto* b = new Button(key, Q(label), icon, kind, parent);
  b->setObjectName(key);
  return b;
}

IconButton* KeyedIcon(const char* key, const icons::LineIcon& icon, const std::string& label, double size,
                      QWidget* parent) {
  auto* b = new IconButton(key, icon, Q(label), size, parent);
  b->setObjectName(key);
  b->setToolTip(Q(label));
  return b;
}

QHBoxLayout* HBox(QWidget* w, int gap, int h, int v) {
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(h, v, h, v);
  l->setSpacing(gap);
  return l;
}

QVBoxLayout* VBox(QWidget* w, int gap, int h, int v) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(h, v, h, v);
  l->setSpacing(gap);
  return l;
}

PageDialog::PageDialog(KernelsHost* host, const char* key, int width, int height, QWidget* parent)
    : QDialog(parent), host_(host) {
  setObjectName(key);
  setWindowFlag(Qt::Dialog);
  resize(width, height);
  // Rebuild relies on this layout: it adds each new content widget to it.
  VBox(this, 0);
}

bool PageDialog::Follow(bool open) {
  if (open && !isVisible()) show();
  if (!open && isVisible()) hide();
  return open;
}

QVBoxLayout* PageDialog::Rebuild() {
  // deleteLater waits for the event loop, so a button in the old content can trigger the refresh
  // that replaces it.
  if (content_) content_->deleteLater();
  content_ = new QWidget(this);
  content_->setObjectName("content");
  layout()->addWidget(content_);
  return VBox(content_, 0);
}

}  // namespace wrenmoor::gui::kernelviews
