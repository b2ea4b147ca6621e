#include "NCBarKit/MainThread/SignalSource.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "AudioHAL/Precondition.h"

namespace wexlo {

namespace {

// One eventfd per signal for the life of the process: a handler that raced with `cancel` may
// still write to it, so it is never closed or reused for anything else.
// Stored as descriptor + 1 so that the zero-initialised table means "none yet".
std::array<std::atomic<int>, NSIG> gSignalFDs{};
// Whether the handler counts a delivery; when it does not, the delivery is dropped.
std::array<std::atomic<bool>, NSIG> gEnabled{};
std::array<std::atomic<bool>, NSIG> gHasSource{};

extern "C" void onSignal(int signalNumber) {
    const auto index = static_cast<size_t>(signalNumber);
    if (!gEnabled[index].load(std::memory_order_acquire)) return;
    const int savedErrno = errno;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalFDs[index].load(std::memory_order_acquire) - 1, &one, sizeof one);
    errno = savedErrno;
}

int eventFDFor(int signalNumber) {
    auto& slot = gSignalFDs[static_cast<size_t>(signalNumber)];
    if (const int stored = slot.load(); stored > 0) return stored - 1;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    WEXLO_PRECONDITION(fd >= 0, "eventfd for a signal source could not be created");
    slot.store(fd + 1);
    return fd;
}

// A handler rather than SIG_IGN: an ignored disposition would be inherited by every program we
// start, and a signal ignored that way could never be counted for a later source.
void installHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

void checkRange(int signalNumber) {
    WEXLO_PRECONDITION(signalNumber > 0 && signalNumber < NSIG, "signal number out of range");
}

}  // namespace

void SignalSource::hold(int signalNumber) {
    checkRange(signalNumber);
    const auto index = static_cast<size_t>(signalNumber);
    if (gHasSource[index].load()) return;
    eventFDFor(signalNumber);
    gEnabled[index].store(true, std::memory_order_release);
    installHandler(signalNumber);
}

void SignalSource::ignore(int signalNumber) {
    checkRange(signalNumber);
    const auto index = static_cast<size_t>(signalNumber);
    if (gHasSource[index].load()) return;
    eventFDFor(signalNumber);
    gEnabled[index].store(false, std::memory_order_release);
    installHandler(signalNumber);
}

SignalSource::SignalSource(int signalNumber, std::function<void()> handler)
    : signal_(signalNumber), handler_(std::move(handler)) {
    checkRange(signalNumber);
    const auto index = static_cast<size_t>(signal_);
    WEXLO_PRECONDITION(!gHasSource[index].load(), "a signal source for this signal already exists");
    gHasSource[index].store(true);
    eventFD_ = eventFDFor(signal_);
    // What arrived while the signal was held is ours to handle; anything else is a leftover of
    // a cancelled source.
    if (!gEnabled[index].load(std::memory_order_acquire)) {
        uint64_t stale = 0;
        [[maybe_unused]] const ssize_t n = ::read(eventFD_, &stale, sizeof stale);
    }

    notifier_ = std::make_unique<QSocketNotifier>(eventFD_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });

    installHandler(signal_);
    gEnabled[index].store(true, std::memory_order_release);
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
    if (eventFD_ < 0) return;
    // The handler stays installed and does nothing: the signal is ignored from now on.
    gEnabled[static_cast<size_t>(signal_)].store(false, std::memory_order_release);
    gHasSource[static_cast<size_t>(signal_)].store(false);
    // The handler may cancel its own source from inside the notifier's signal.
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
    eventFD_ = -1;
}

void SignalSource::drain() {
    uint64_t count = 0;
    if (::read(eventFD_, &count, sizeof count) != sizeof count || count == 0) return;
    // Coalesced deliveries run the handler once, as a dispatch signal source would.
    handler_();
}

}  // namespace wexlo
