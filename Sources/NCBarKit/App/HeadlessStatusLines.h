#pragma once

#include <QObject>

#include <functional>
#include <string>

namespace wexlo {

class RouteController;
class SendController;
class RecvController;

// Without a status item nobody sees the routes' status texts: each route's line goes to
// standard error instead, once each time it changes ("wexlo-bar: send: running on Desk Mic",
// "wexlo-bar: recv: not running: ...").
class HeadlessStatusLines : public QObject {
public:
    using Writer = std::function<void(const std::string& line)>;

    HeadlessStatusLines(SendController& send, RecvController& recv, Writer write, QObject* parent = nullptr);

    // The line a route's state reads as now.
    static std::string line(const char* route, const RouteController& controller);

private:
    void update(const char* route, const RouteController& controller, std::string& last);

    Writer write_;
    std::string lastSend_;
    std::string lastRecv_;
};

}  // namespace wexlo
