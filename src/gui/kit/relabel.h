// Texts set once from the catalog and set again in the new language when
// the interface language changes, for the widgets that are made once and
// not redrawn with their labels on every frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/kit/runtime_text.h"

class QObject;

namespace wrenmoor::gui {

// Runs `apply` now and again each time `owner` is told that the interface
// language changed (QEvent::LanguageChange), for as long as owner lives.
void Relabel(QObject* owner, std::function<void()> apply);

// Tells every window, and each widget in it, that the interface language
// changed; the texts Relabel keeps are set again before this returns.
void AnnounceLanguageChange();
// Qt's own texts (file dialogs, the text fields' context menus, standard
// buttons) follow the interface language through Qt's translations.
void FollowToolkitLanguage();

// A dialog's view that sets its texts once while it is built (its rows are
// kept so that typing keeps its focus) and so is built again, from what it
// reads, the first time it is wanted after the interface language changed.
// Its drafts of its own start over then; the form it shows is kept.
template <class View, class Style>
class RemadeOnLanguageChange {
 public:
  explicit RemadeOnLanguageChange(std::function<std::unique_ptr<View>()> make) : make_(std::move(make)) { Make(); }

  // The view, built again first when the language is not the one it was
  // built in.
  View& Current() {
    if (locale_ != AppLocale()) Make();
    return *view_;
  }
  // The view as it is, for reading.
  const View& view() const { return *view_; }
  void Restyle(const Style& style) {
    style_ = style;
    Current().Restyle(style);
  }

 private:
  // The old view is asked for while the new one is built and goes only
  // once the new one is in place.
  void Make() {
    locale_ = AppLocale();
    std::unique_ptr<View> made = make_();
    if (style_) made->Restyle(*style_);
    view_ = std::move(made);
  }

  std::function<std::unique_ptr<View>()> make_;
  std::unique_ptr<View> view_;
  std::string locale_;
  std::optional<Style> style_;
};

}  // namespace wrenmoor::gui
