#pragma once

#include <QString>

namespace wexlo {

// How the popup is drawn. Qt Quick's OpenGL path redraws the whole window for any change, which
// a software rasteriser (llvmpipe and kin, where there is no GPU) does on the CPU at several
// milliseconds a frame; Qt Quick's own software renderer repaints only what changed. Main thread,
// before the first Qt Quick window exists.
namespace SceneGraphChoice {

// True for the GL_RENDERER strings of Mesa's and others' CPU rasterisers.
bool isSoftwareRasterizer(const QString& glRenderer);

// Picks Qt Quick's software renderer when OpenGL here is a CPU rasteriser. Leaves everything to
// Qt when the user chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND) or there is no OpenGL.
// Returns the GL_RENDERER read, empty when none was.
QString applyForThisMachine();

}  // namespace SceneGraphChoice

}  // namespace wexlo
