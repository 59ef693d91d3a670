// The fingerprint cell's details panel: when the toolkit's tooltip event
// reaches the cell, a floating panel pops up with its top-start corner 7
// below the cell's bottom-start corner; 430 wide (at most 98 % of the
// window's width and 80 % of its height), the title over a scrolling column
// of one row per detail, each label in a box of 74 and its value wrapping.
// Leaving the cell, pressing on it or hiding it closes the panel.
#pragma once

#include <QFrame>
#include <memory>

#include "gui/kit/widgets.h"
#include "gui/profiles/fingerprint_summary.h"

namespace wrenmoor::gui {

class FingerprintPanel : public QFrame {
  Q_OBJECT

 public:
  FingerprintPanel(QWidget* anchor, const profiles::FingerprintSummary& summary, const KitStyle& style);
  // The panel itself inside the window's shadow margins.
  QFrame* panel() const noexcept { return panel_; }

 private:
  QFrame* panel_;
};

// Watches its anchor (and is owned by it); builds the panel the first time
// the tooltip asks.
class FingerprintHover : public QObject {
  Q_OBJECT

 public:
  FingerprintHover(QWidget* anchor, profiles::FingerprintSummary summary, KitStyle style);
  // Opens the panel as the tooltip event does.
  void Popup();
  // Another summary: the description follows, the panel is made anew.
  void Set(const profiles::FingerprintSummary& summary);
  // The panel, none until it first opened.
  FingerprintPanel* panel() const noexcept { return panel_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* anchor_;
  profiles::FingerprintSummary summary_;
  KitStyle style_;
  std::unique_ptr<FingerprintPanel> panel_;
};

// fingerprintTooltip: sets the accessible description of `anchor` and
// attaches the panel to it.
FingerprintHover* AttachFingerprintPanel(QWidget* anchor, const profiles::FingerprintSummary& summary,
                                         const KitStyle& style);

}  // namespace wrenmoor::gui
