#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <QThread>

#include "NCBarKit/MainThread/SignalSource.h"
#include "QtTestApplication.h"

namespace wexlo {
namespace {

TEST(SignalSource, DeliversOnTheCreatingThreadAndIgnoresTheSignalAfterCancel) {
    test::ensureQtApplication();
    int deliveries = 0;
    QThread* deliveredOn = nullptr;
    SignalSource source(SIGUSR2, [&] {
        ++deliveries;
        deliveredOn = QThread::currentThread();
    });

    // Sent from another thread, handled on this one.
    std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
    ASSERT_TRUE(test::processEventsUntil([&] { return deliveries == 1; }));
    EXPECT_EQ(deliveredOn, QThread::currentThread());

    source.cancel();
    ::raise(SIGUSR2);  // would end the process with the default action
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries, 1);
}

TEST(SignalSource, AHandlerMayCancelItsOwnSource) {
    test::ensureQtApplication();
    int deliveries = 0;
    std::unique_ptr<SignalSource> source;
    source = std::make_unique<SignalSource>(SIGUSR2, [&] {
        ++deliveries;
        source->cancel();
    });
    ::raise(SIGUSR2);
    ASSERT_TRUE(test::processEventsUntil([&] { return deliveries == 1; }));
    ::raise(SIGUSR2);
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries, 1);
    EXPECT_TRUE(source->isCancelled());
}

TEST(SignalSource, AHeldSignalWaitsForItsSourceAnIgnoredOneIsDropped) {
    test::ensureQtApplication();
    struct Case {
        int signalNumber;
        void (*prepare)(int);
        int deliveriesFromBefore;
    };
    // Both signals would end the process with their default action.
    for (const Case& c : {Case{SIGUSR2, SignalSource::hold, 1}, Case{SIGALRM, SignalSource::ignore, 0}}) {
        SCOPED_TRACE(c.signalNumber);
        c.prepare(c.signalNumber);
        ::raise(c.signalNumber);
        ::raise(c.signalNumber);
        int deliveries = 0;
        SignalSource source(c.signalNumber, [&] { ++deliveries; });
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(deliveries, c.deliveriesFromBefore);

        ::raise(c.signalNumber);
        EXPECT_TRUE(test::processEventsUntil([&] { return deliveries == c.deliveriesFromBefore + 1; }));
        // A source that exists is not undone by a late call.
        SignalSource::ignore(c.signalNumber);
        ::raise(c.signalNumber);
        EXPECT_TRUE(test::processEventsUntil([&] { return deliveries == c.deliveriesFromBefore + 2; }));
    }
}

}  // namespace
}  // namespace wexlo
