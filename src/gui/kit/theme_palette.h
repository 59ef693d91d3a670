// The theme as a Qt palette: what the toolkit's own controls (item views,
// headers, menus, scroll bars, native dialogs) paint with.
#pragma once

#include <QFont>
#include <QPalette>

#include "gui/kit/theme.h"

namespace wrenmoor::gui {

// Every role of both colour groups from the theme; translucent theme
// colours are laid over the window background, since the toolkit paints
// some roles on surfaces of its own.
QPalette ThemePalette(const ThemeRecord& theme, const DesignColors& colors);

// Installs the palette for the whole application (top-level dialogs and
// flyouts included) when it differs from the one in place.
void InstallThemePalette(const QPalette& palette);

// Installs the window's base font for the whole application when it
// differs from the one in place: a widget styled by a sheet, or made before
// it joins the window, falls back to the application's font, which is then
// the kit's body size rather than the toolkit's default.
void InstallThemeFont(const QFont& font);

// Gives every scroll bar of the application the theme's look: a rounded
// thumb in the theme's scroll bar colour on no groove, without arrow
// buttons. Installs the application style once; later calls only change
// the colour (repainting the scroll bars when it changed).
void InstallThemeScrollBars(const ThemeRecord& theme);

}  // namespace wrenmoor::gui
