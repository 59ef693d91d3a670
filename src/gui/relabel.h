// Texts set once from the catalog and set again in the new language when
// the interface language changes, for the widgets that are made once and
// not redrawn with their labels on every frame.
#pragma once

#include <functional>

class QObject;

namespace wrenmoor::gui {

// Runs `apply` now and again each time `owner` is told that the interface
// language changed (QEvent::LanguageChange), for as long as owner lives.
void Relabel(QObject* owner, std::function<void()> apply);

// Tells every window, and each widget in it, that the interface language
// changed; the texts Relabel keeps are set again before this returns.
void AnnounceLanguageChange();

}  // namespace wrenmoor::gui
