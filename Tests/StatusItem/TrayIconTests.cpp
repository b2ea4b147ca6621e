#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>

#include "../Support/Contrast.h"
#include "NCBarKit/StatusItem/TrayIcon.h"

namespace wexlo {
namespace {

using testing::contrast;

// How many pixels of the icon, drawn at tray size on `bar`, stand out from it by at least 3:1.
int readablePixels(const QIcon& icon, QColor bar) {
    QImage image(22, 22, QImage::Format_RGB32);
    image.fill(bar);
    QPainter painter(&image);
    icon.paint(&painter, image.rect());
    painter.end();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += contrast(image.pixelColor(x, y), bar) >= 3.0 ? 1 : 0;
    }
    return count;
}

TEST(TrayIcon, ReadsOnLightAndDarkBarsAndExportsTheSymbolicNameOnlyWhereTheThemeHasIt) {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "tray-icon-tests";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        new QGuiApplication(argc, argv);
    }
    const QString themeRoot = QString::fromStdString(
        (std::filesystem::temp_directory_path() / ("wexlo-tray-icon-" + std::to_string(::getpid()))).string());
    const std::filesystem::path theme = themeRoot.toStdString() + "/hicolor";
    QIcon::setThemeSearchPaths({themeRoot});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    // Sway's and GNOME's dark bars, a light one, and the mid grey of many themes: a good share of
    // the 22 x 22 pixels (the bars, not a stray edge) stands out on each.
    const QIcon plain = TrayIcon::make();
    EXPECT_TRUE(plain.name().isEmpty()) << "no theme holds the symbolic icon yet";
    for (const char* bar : {"#000000", "#2b303b", "#ffffff", "#f6f5f4", "#808080"}) {
        EXPECT_GE(readablePixels(plain, QColor(bar)), 40) << bar;
    }

    std::filesystem::create_directories(theme / "symbolic/apps");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                                            "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    std::filesystem::copy_file(WEXLO_SYMBOLIC_ICON, theme / "symbolic/apps/jp.orvane7.wexlo-symbolic.svg");
    QIcon::setThemeSearchPaths({themeRoot});  // drops what the loader cached
    const QIcon named = TrayIcon::make();
    EXPECT_EQ(named.name(), QString::fromLatin1(TrayIcon::kSymbolicName));
    EXPECT_GE(readablePixels(named, QColor("#000000")), 40) << "the pixels stay our drawing";
    EXPECT_GE(readablePixels(named, QColor("#ffffff")), 40);
    // The installed mask itself, as a host that does not recolour shows it.
    const QIcon symbolic = QIcon::fromTheme(QString::fromLatin1(TrayIcon::kSymbolicName));
    ASSERT_FALSE(symbolic.isNull());
    for (const char* bar : {"#000000", "#2b303b", "#ffffff"})
        EXPECT_GE(readablePixels(symbolic, QColor(bar)), 20) << bar;
    std::filesystem::remove_all(themeRoot.toStdString());
}

}  // namespace
}  // namespace wexlo
