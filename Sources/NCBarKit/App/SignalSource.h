#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace wexlo {

// Delivers a POSIX signal to `handler` on the thread that created the source (the Qt main
// thread). The signal handler itself only writes to an eventfd; nothing else runs in signal
// context. While a source exists its signal no longer has its default action; after `cancel`
// (or destruction) further deliveries are ignored, so a late signal cannot kill the process
// during shutdown. One source per signal at a time.
class SignalSource {
public:
    SignalSource(int signalNumber, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void cancel();
    bool isCancelled() const { return eventFD_ < 0; }
    int signalNumber() const { return signal_; }

private:
    void drain();

    int signal_;
    int eventFD_ = -1;
    std::function<void()> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace wexlo
