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

    // Before its source exists: the signal neither ends the program nor is lost; the source
    // created later handles what arrived meanwhile. No effect while a source exists.
    static void hold(int signalNumber);
    // Without a source the signal is dropped, as if its default action were to ignore it. No
    // effect while a source exists; a cancelled source leaves its signal in this state.
    static void ignore(int signalNumber);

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
