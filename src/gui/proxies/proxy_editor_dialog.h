// The proxy editor's dialog ("proxy-editor"): header, the four tabs
// (basic, protocol settings, upstream proxy, advanced settings), the
// content of the chosen tab, the general error notice and the footer. A
// thin view of gui/proxies/proxy_form.h; the rows of a tab are rebuilt
// only when the set of shown fields changes, so typing keeps its focus.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "gui/kit/widgets.h"
#include "gui/proxies/proxy_form.h"

class QWidget;

namespace wrenmoor::gui {

class ProxyEditorDialog : public QObject {
 public:
  ProxyEditorDialog(QWidget* window, proxies::ProxyEditor& editor, std::function<void()> changed);
  ~ProxyEditorDialog() override;

  // Opens, updates or closes the dialog after the editor's state.
  void Refresh();
  void Restyle(const KitStyle& style);
  QWidget* panel() const;
  bool is_open() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::gui
