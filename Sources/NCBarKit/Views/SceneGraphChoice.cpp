/*
 * Finds out whether OpenGL on this machine is drawn by the CPU and, if so, switches Qt Quick to
 * its software renderer. A throwaway context on an offscreen surface supplies the renderer name,
 * which isSoftwareRasterizer() matches against known names. Each early return leaves Qt's own
 * choice in place.
 */
#include "NCBarKit/Views/SceneGraphChoice.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <qpa/qplatformintegration.h>
#include <private/qguiapplication_p.h>

namespace wexlo::SceneGraphChoice {

bool isSoftwareRasterizer(const QString& glRenderer) {
    static const char* const rasterizers[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"};
    // Lower-cased to match the list: "Software Rasterizer" is found as "software rasterizer".
    const QString renderer = glRenderer.toLower();
    for (const char* name : rasterizers) {
        if (renderer.contains(QLatin1String(name))) return true;
    }
    return false;
}

QString applyForThisMachine() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return {};
    QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
    if (platform == nullptr || !platform->hasCapability(QPlatformIntegration::OpenGL)) return {};

    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    // glGetString can return null; the empty name then matches no rasteriser. The text is copied
    // while the context is still current.
    const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = text ? QString::fromLatin1(text) : QString();
    context.doneCurrent();
    if (isSoftwareRasterizer(renderer)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return renderer;
}

}  // namespace wexlo::SceneGraphChoice
