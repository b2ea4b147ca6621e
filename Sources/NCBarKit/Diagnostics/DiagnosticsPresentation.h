#pragma once

#include <functional>

#include <QObject>

namespace wexlo {

// Whether the diagnostics section is open and whether statistics are published: only while the
// popup is visible, the section is expanded and the section is available at all. Main thread only.
class DiagnosticsPresentation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isExpanded READ isExpanded WRITE setExpanded NOTIFY isExpandedChanged)

public:
    DiagnosticsPresentation(std::function<bool()> isAvailable, std::function<void(bool)> onActiveChange,
                            QObject* parent = nullptr);

    bool isExpanded() const { return isExpanded_; }
    void setExpanded(bool expanded);
    bool popoverVisible() const { return popoverVisible_; }
    void setPopoverVisible(bool visible) { popoverVisible_ = visible; }
    bool active() const { return active_; }

    // Recomputes `active` and reports a change; an unavailable section collapses.
    Q_INVOKABLE void refreshAvailability();
    // The header button: flips the section, then re-evaluates.
    Q_INVOKABLE void toggleExpanded();

signals:
    void isExpandedChanged();

private:
    bool isExpanded_ = false;
    bool popoverVisible_ = false;
    bool active_ = false;
    const std::function<bool()> isAvailable_;
    const std::function<void(bool)> onActiveChange_;
};

}  // namespace wexlo
