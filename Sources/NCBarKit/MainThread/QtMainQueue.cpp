#include "NCBarKit/MainThread/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "NCCore/Support/Precondition.h"

namespace wexlo {

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {
    WEXLO_PRECONDITION(QCoreApplication::instance() != nullptr, "the main queue needs a Qt application");
    WEXLO_PRECONDITION(QThread::currentThread() == QCoreApplication::instance()->thread(),
                       "the main queue is created on the main thread");
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
    // A queued call on an object of the main thread: Qt keeps posting order per receiver.
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

}  // namespace wexlo
