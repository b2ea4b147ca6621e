#pragma once

#include <array>

#include "NCBarKit/StatusItem/RightClickMenuActions.h"
#include "NCBarKit/StatusItem/RightClickMenuState.h"

class QAction;
class QMenu;

namespace wexlo {

// Fills the management menu. The menu object stays the same for the program's life (the tray
// exports it), so a second build updates the items of the first in place. Each item carries its check state in the
// "checkState" property (Qt::CheckState), mixed included, which a menu cannot draw by itself.
struct RightClickMenuBuilder {
    static void build(const RightClickMenuState& state, const RightClickMenuActions& actions, QMenu& menu);
    // The status line and the two driver commands, added to `menu`.
    static std::array<QAction*, 3> driverItems(const RightClickMenuState& state, const RightClickMenuActions& actions,
                                               QMenu& menu);
};

}  // namespace wexlo
