#include "gui/kernels/kernels_view_kit.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <algorithm>
#include <cmath>

#include "gui/kit/qt_colors.h"

namespace wrenmoor::gui::kernelviews {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* Text(QWidget* parent, const std::string& text, double size, Color color, int weight, const char* key) {
  auto* label = new QLabel(Q(text), parent);
  if (key) label->setObjectName(key);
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

PageDialog::PageDialog(KernelsHost* host, const char* key, int width, QWidget* parent)
    : QWidget(parent), host_(host), width_(width) {
  setObjectName(key);
  VBox(this, 0);
  hide();
}

bool PageDialog::Follow(bool open, const KitStyle& style) {
  if (open && !modal_) {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return open;
    shade_ = new ModalShade(window);
    modal_ = new FloatingModal(window);
    modal_->SetShade(shade_);
    modal_->SetPanelWidth(width_, 0.94);
    modal_->OnDismiss([this] {
      reject();
      return false;
    });
    // Shown, the dialog lives in its frame, a child of the window, which
    // goes with the page.
    connect(parentWidget(), &QObject::destroyed, modal_, &QObject::deleteLater);
    connect(parentWidget(), &QObject::destroyed, shade_, &QObject::deleteLater);
    modal_->content()->addWidget(this);
    show();
  }
  if (modal_) {
    modal_->panel()->setAccessibleName(accessibleName());
    if (open) {
      modal_->Restyle(style);
      modal_->content()->setContentsMargins(0, 0, 0, 0);
      modal_->content()->setSpacing(0);
      modal_->panel()->setStyleSheet(
          QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
              .arg(Css(style.colors.elevated), Css(style.colors.control_border)));
    }
    if (open && !modal_->is_open()) modal_->Open();
    if (!open && modal_->is_open()) Close();
  }
  return open;
}

// New content: the frame takes its new height.
bool PageDialog::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest && modal_ && modal_->is_open()) modal_->SetPanelWidth(width_, 0.94);
  return handled;
}

void PageDialog::Close() {
  shown_.reset();
  if (modal_) modal_->Close();
}

bool PageDialog::Unchanged(std::string shown, const KitStyle& style) {
  if (content_ && shown_ && shown_->first == shown && shown_->second == style) return true;
  shown_.emplace(std::move(shown), style);
  return false;
}

QVBoxLayout* PageDialog::Rebuild() {
  // The old content leaves the layout at once, so that the frame measures
  // only the new one.
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  content_->setObjectName("content");
  layout()->addWidget(content_);
  return VBox(content_, 0);
}

}  // namespace wrenmoor::gui::kernelviews
