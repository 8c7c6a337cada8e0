#pragma once
// The program's own icon, drawn here so that it never depends on the desktop's icon theme (a theme
// without the icon left the tray blank): a dark tile with a white "K" and the green link mark.
#include <QIcon>

namespace kestrel {

// The icon in the sizes a tray, a title bar and the about box ask for.
QIcon ProgramIcon();

}  // namespace kestrel
