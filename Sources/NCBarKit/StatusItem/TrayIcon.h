#pragma once

#include <QIcon>
#include <QString>

namespace wexlo {

// The status item's icon. Hosts that take pixels get our drawing, whose blue bars in a white rim
// read on light and dark bars alike; hosts that look icons up by name (and may recolour them to
// their bar's text colour) get the symbolic icon, exported only where the icon theme has it.
struct TrayIcon {
    static constexpr const char* kSymbolicName = "jp.orvane7.wexlo-symbolic";
    static constexpr const char* kDrawing = ":/wexlo/icons/waveform.svg";

    static QIcon make();
};

}  // namespace wexlo
