#include "NCBarKit/MainThread/QtMainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <deque>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define WEXLO_TSAN_RELEASE(addr) __tsan_release(addr)
#define WEXLO_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define WEXLO_TSAN_RELEASE(addr) ((void)(addr))
#define WEXLO_TSAN_ACQUIRE(addr) ((void)(addr))
#endif

#include "AudioHAL/Precondition.h"

namespace wexlo {

// The work itself travels through a mutex, and Qt only carries a wake-up per item. Qt hands its
// events over with its own futex-based locks, which ThreadSanitizer cannot see, so the event's
// allocation on the posting thread and its deletion here would read as a race: the release and
// acquire below state the ordering Qt provides. One posted event runs one item, so order and
// interleaving with other events stay Qt's.
class QtMainQueue::Context final : public QObject {
public:
    ~Context() override { WEXLO_TSAN_ACQUIRE(&handOver_); }  // events still queued die with us

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(work));
        }
        auto* wake = new QEvent(QEvent::User);
        WEXLO_TSAN_RELEASE(&handOver_);
        QCoreApplication::postEvent(this, wake);
    }

protected:
    bool event(QEvent* e) override {
        WEXLO_TSAN_ACQUIRE(&handOver_);
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) {
                work = std::move(pending_.front());
                pending_.pop_front();
            }
        }
        if (work) work();
        return QObject::event(e);
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    char handOver_ = 0;  // only its address is used, as ThreadSanitizer's sync object
};

QtMainQueue::QtMainQueue() : context_(std::make_unique<Context>()) {
    WEXLO_PRECONDITION(QCoreApplication::instance() != nullptr, "the main queue needs a Qt application");
    WEXLO_PRECONDITION(QThread::currentThread() == QCoreApplication::instance()->thread(),
                       "the main queue is created on the main thread");
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
    // An event for an object of the main thread: Qt keeps posting order per receiver.
    context_->post(std::move(work));
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace wexlo
