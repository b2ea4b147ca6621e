#include "NCBarKit/App/HeadlessStatusLines.h"

#include "NCBarKit/Routes/RecvController.h"
#include "NCBarKit/Routes/SendController.h"

namespace wexlo {

namespace {

std::string deviceName(const RouteController& controller, const std::string& uid) {
    for (const auto& device : controller.devices()) {
        if (device.uid == uid) return device.name;
    }
    return uid;
}

// Status texts may hold several lines; standard error gets one.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ';';
    }
    return text;
}

}  // namespace

HeadlessStatusLines::HeadlessStatusLines(SendController& send, RecvController& recv, Writer write, QObject* parent)
    : QObject(parent), write_(std::move(write)) {
    auto sendChanged = [this, &send] { update("send", send, lastSend_); };
    auto recvChanged = [this, &recv] { update("recv", recv, lastRecv_); };
    connect(&send, &SendController::statusChanged, this, sendChanged);
    connect(&send, &SendController::isRunningChanged, this, sendChanged);
    connect(&recv, &RecvController::statusChanged, this, recvChanged);
    connect(&recv, &RecvController::isRunningChanged, this, recvChanged);
}

std::string HeadlessStatusLines::line(const char* route, const RouteController& controller) {
    std::string text = std::string("wexlo-bar: ") + route + ": ";
    const auto snapshot = controller.runtimeSnapshot();
    if (controller.isRunning() && snapshot.actual) {
        // The device the user chose for the route: the microphone for send, the headphones for recv.
        const std::string& uid =
            std::string(route) == "send" ? snapshot.actual->inputDeviceUID : snapshot.actual->outputDeviceUID;
        text += "running on " + deviceName(controller, uid);
        if (controller.status()) text += " (" + oneLine(*controller.status()) + ")";
        return text;
    }
    text += "not running";
    if (controller.status()) text += ": " + oneLine(*controller.status());
    return text;
}

void HeadlessStatusLines::update(const char* route, const RouteController& controller, std::string& last) {
    std::string current = line(route, controller);
    if (current == last) return;
    last = std::move(current);
    write_(last);
}

}  // namespace wexlo
