#include "QtTestApplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace wexlo::test {

void ensureQtApplication() {
    static int argc = 1;
    static char name[] = "wexlo-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

}  // namespace wexlo::test
