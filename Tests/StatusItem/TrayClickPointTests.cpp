/*
 * Checks three helpers that deal with where a tray click happened. One reads the point out of a
 * host's D-Bus call, one decides whether a point tells anything about the icon's position, and one
 * picks the screen corner nearest to a click. Each is fed fixed values, so no bus or screen is
 * needed.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QRect>

#include "NCBarKit/StatusItem/TrayClickPoint.h"
#include "NCBarKit/Views/LayerShellPlacement.h"

namespace wexlo {
namespace {

// Only builds the message and sends nothing; the path can be replaced to aim the same call at
// another object.
QDBusMessage callTo(const char* interface, const char* member, QList<QVariant> args,
                    const char* path = "/StatusNotifierItem") {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierItem-1-1"), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QString::fromLatin1(member));
    call.setArguments(args);
    return call;
}

// The three clicks a host sends carry the point; nothing else does.
TEST(TrayClickPoint, ReadsThePointOfTheItemsClickCallsOnly) {
    const char* item = "org.kde.StatusNotifierItem";
    struct Case {
        const char* name;
        QDBusMessage call;
        std::optional<QPoint> point;
    } cases[] = {
        {"Activate", callTo(item, "Activate", {1262, 785}), QPoint(1262, 785)},
        {"SecondaryActivate", callTo(item, "SecondaryActivate", {-300, 12}), QPoint(-300, 12)},
        {"ContextMenu", callTo(item, "ContextMenu", {5, 790}), QPoint(5, 790)},
        {"Scroll", callTo(item, "Scroll", {120, QStringLiteral("vertical")}), std::nullopt},
        {"another interface", callTo("org.freedesktop.DBus.Properties", "Activate", {1, 2}), std::nullopt},
        {"not two numbers", callTo(item, "Activate", {QStringLiteral("1"), 2}), std::nullopt},
        {"another object", callTo(item, "Activate", {1, 2}, "/MenuBar"), std::nullopt},
        {"a reply", callTo(item, "Activate", {1, 2}).createReply(), std::nullopt},
    };
    // Negative coordinates are valid points. A matching member name is not enough: interface,
    // path, argument types and message kind must fit too.
    for (const Case& c : cases) EXPECT_EQ(TrayClickPoint::pointOf(c.call), c.point) << c.name;
}

TEST(TrayClickPoint, APointAtTheOriginOrWithinAnIconSaysNothingAboutWhereTheIconIs) {
    for (QPoint p : {QPoint(0, 0), QPoint(10, 14), QPoint(63, 63)}) {
        EXPECT_FALSE(TrayClickPoint::locatesIcon(p)) << p.x() << "," << p.y();
    }
    // One coordinate is enough: 64 on a single axis is accepted, while (63, 63) above is not.
    for (QPoint p : {QPoint(64, 10), QPoint(10, 785), QPoint(1262, 15), QPoint(-1200, 20)}) {
        EXPECT_TRUE(TrayClickPoint::locatesIcon(p)) << p.x() << "," << p.y();
    }
}

TEST(LayerShellPlacement, TheCornerNearestTheClickOnItsScreen) {
    using Corner = LayerShellPlacement::Corner;
    const QRect right(1280, 0, 1920, 1080);  // a second screen to the right of the first
    struct Case {
        QPoint click;
        QRect screen;
        Corner corner;
    } cases[] = {
        {{1262, 15}, {0, 0, 1280, 800}, Corner::topRight},  {{1262, 785}, {0, 0, 1280, 800}, Corner::bottomRight},
        {{12, 790}, {0, 0, 1280, 800}, Corner::bottomLeft}, {{100, 10}, {0, 0, 1280, 800}, Corner::topLeft},
        {{1300, 1070}, right, Corner::bottomLeft},          {{3180, 10}, right, Corner::topRight},
    };
    for (const Case& c : cases) {
        // Distances count from the screen's own edges: x 1300 is only 20 pixels into the second
        // screen, so it is on the left there.
        EXPECT_EQ(LayerShellPlacement::cornerNearest(c.click, c.screen), c.corner) << c.click.x() << "," << c.click.y();
    }
}

}  // namespace
}  // namespace wexlo
