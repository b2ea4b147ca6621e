#include <gtest/gtest.h>

#include "NCBarKit/Diagnostics/DiagnosticsPresentation.h"

namespace wexlo {
namespace {

struct Presentation {
    bool available = true;
    std::vector<bool> changes;
    DiagnosticsPresentation p{[this] { return available; }, [this](bool active) { changes.push_back(active); }};
};

TEST(DiagnosticsPresentation, ActiveOnlyWhileVisibleExpandedAndAvailable) {
    Presentation t;
    t.p.setPopoverVisible(true);
    t.p.refreshAvailability();
    EXPECT_TRUE(t.changes.empty()) << "collapsed";

    t.p.toggleExpanded();
    EXPECT_EQ(t.changes, std::vector<bool>{true});
    t.p.refreshAvailability();
    t.p.refreshAvailability();
    EXPECT_EQ(t.changes, std::vector<bool>{true}) << "no change, no call";

    t.p.toggleExpanded();
    t.p.toggleExpanded();
    EXPECT_EQ(t.changes, (std::vector<bool>{true, false, true}));

    // Closing the popup stops publication; opening it again resumes without a click.
    t.p.setPopoverVisible(false);
    t.p.refreshAvailability();
    t.p.setPopoverVisible(true);
    t.p.refreshAvailability();
    EXPECT_EQ(t.changes, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_TRUE(t.p.isExpanded());
}

TEST(DiagnosticsPresentation, AnUnavailableSectionCollapsesAndStaysCollapsed) {
    for (bool visible : {true, false}) {
        Presentation t;
        t.p.setPopoverVisible(visible);
        t.p.setExpanded(true);
        t.p.refreshAvailability();
        t.available = false;
        t.p.refreshAvailability();
        EXPECT_FALSE(t.p.isExpanded());
        EXPECT_FALSE(t.p.active());
        EXPECT_EQ(t.changes, visible ? (std::vector<bool>{true, false}) : std::vector<bool>{});

        t.available = true;
        t.p.refreshAvailability();
        EXPECT_FALSE(t.p.isExpanded()) << "reopens only when the user expands it";
    }
}

}  // namespace
}  // namespace wexlo
