/*
 * Checks when property listeners are called, on which queue, and what removing them guarantees,
 * against a simulated audio system. A change made in the system puts a notification on the serial
 * queue given at registration, and the listener runs there. The tests therefore drain the queue
 * before they read what a listener recorded. Registration goes through the free property
 * functions, while most changes are scripted on the system directly; the last test uses a bare
 * ListenerRegistry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/ListenerRegistry.h"
#include "AudioHAL/PropertyAccess.h"
#include "AudioHAL/Selectors.h"
#include "AudioHAL/SerialQueue.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"

namespace wexlo::hal {
namespace {

using namespace std::chrono_literals;

// The system is declared before the backend that installs it, so it is built first and destroyed
// after it. The test device has one input channel, no output, and starts at 48000 Hz.
class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() : system(std::make_shared<SimulatedAudioSystem>()), installed(system) {
        device = system->addDevice({"mic", "Mic", 1, 0, 48000.0, 480});
    }

    // Waits for an empty task on the serial queue. Whatever was queued earlier has finished by
    // then, so a count that is still unchanged proves no call was made rather than a late one.
    void drain() {
        queue->sync([] {});
    }

    std::shared_ptr<SimulatedAudioSystem> system;
    ScopedBackend installed;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("wexlo-pipe.listener-test");
    ObjectID device = 0;
};

TEST_F(ListenerTest, DeliversTheChangedAddressOnTheGivenQueue) {
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
    std::vector<PropertyAddress> seen;
    auto listener = makePropertyListener([&](const std::vector<PropertyAddress>& changed) {
        // Recorded inside the call, because only there does isCurrent() tell which queue is
        // running the listener.
        onQueue = queue->isCurrent();
        seen = changed;
        ++calls;
    });
    const PropertyAddress rate{kPropertyNominalSampleRate};
    ASSERT_EQ(addPropertyListener(device, rate, queue, listener), kNoError);

    const double newRate = 44100.0;
    ASSERT_EQ(setPropertyValue(device, rate, newRate), kNoError);
    drain();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onQueue.load());
    EXPECT_EQ(seen, std::vector<PropertyAddress>{rate});

    system->setNominalSampleRate("mic", 44100.0);  // no change, no call
    system->setRunningSomewhere("mic", true);      // another property
    drain();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ListenerTest, RemovalTakesTheSameIdentityAndStopsDelivery) {
    std::atomic<int> calls{0};
    auto listener = makePropertyListener([&](const auto&) { ++calls; });
    // Same body but a separate listener object, to show that removal compares identity and not
    // behaviour.
    auto lookalike = makePropertyListener([&](const auto&) { ++calls; });
    auto otherQueue = std::make_shared<SerialQueue>("wexlo-pipe.other");
    const PropertyAddress list{kPropertyDevices};
    ASSERT_EQ(addPropertyListener(kSystemObject, list, queue, listener), kNoError);

    // Each of these three removals differs from the registration in one part only: the listener,
    // the queue, then the address. All are refused, so the registration is still there for the
    // removal below.
    EXPECT_EQ(removePropertyListener(kSystemObject, list, queue, lookalike), kIllegalOperationError);
    EXPECT_EQ(removePropertyListener(kSystemObject, list, otherQueue, listener), kIllegalOperationError);
    EXPECT_EQ(removePropertyListener(kSystemObject, {kPropertyDefaultInputDevice}, queue, listener),
              kIllegalOperationError);
    EXPECT_EQ(addPropertyListener(4242, list, queue, listener), kUnknownObjectError);

    // Hold the queue so that the notification is queued but not yet delivered, then remove.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The task holds its own copy of the shared future and blocks the queue until the promise is
    // set.
    queue->async([released] { released.wait(); });
    system->addDevice({"speaker", "Speaker", 0, 2, 48000.0, 480});
    // The queue is still blocked here, so removal has to return without waiting for it; otherwise
    // the release on the next line would never be reached. It must also cancel the notification
    // already queued.
    ASSERT_EQ(removePropertyListener(kSystemObject, list, queue, listener), kNoError);
    release.set_value();
    drain();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(system->listenerCount(), 0u);
}

TEST_F(ListenerTest, AListenerMayRemoveItselfFromItsOwnCall) {
    std::atomic<int> calls{0};
    const PropertyAddress list{kPropertyDevices};
    // The callback needs its own listener to name it in the removal, but that exists only once it
    // has been made. It captures this holder instead, which is filled in before registration.
    auto holder = std::make_shared<PropertyListener>();
    *holder = makePropertyListener([&, holder](const auto&) {
        ++calls;
        // Runs on the listener's own queue, so a removal that waited for running calls to end
        // would wait for itself.
        EXPECT_EQ(removePropertyListener(kSystemObject, list, queue, *holder), kNoError);
    });
    ASSERT_EQ(addPropertyListener(kSystemObject, list, queue, *holder), kNoError);
    system->addDevice({"a", "A", 1, 0, 48000.0, 480});
    system->addDevice({"b", "B", 1, 0, 48000.0, 480});  // queued behind the first call
    drain();
    // One call whichever way the timing falls: the second notification is either already queued
    // and dropped, or finds no registration.
    EXPECT_EQ(calls.load(), 1);
    holder->reset();  // break the cycle
}

TEST_F(ListenerTest, RemovalRacingNotificationsIsSafe) {
    // Control threads change properties while listeners come and go, some from inside their call.
    std::atomic<bool> stop{false};
    // The device starts at 48000 and the first pass sets 44100, so each pass is a real change;
    // setting the same rate again would notify nobody.
    std::thread changer([&] {
        double rate = 44100.0;
        while (!stop.load()) {
            system->setNominalSampleRate("mic", rate);
            rate = rate == 44100.0 ? 48000.0 : 44100.0;
            system->setRunningSomewhere("mic", rate == 44100.0);
        }
    });
    const PropertyAddress rate{kPropertyNominalSampleRate};
    std::atomic<int> calls{0};
    for (int round = 0; round < 100; ++round) {
        auto selfRemoving = std::make_shared<PropertyListener>();
        *selfRemoving = makePropertyListener([&, selfRemoving, this](const auto&) {
            ++calls;
            // The result is left unchecked because the test thread may have removed this listener
            // first.
            removePropertyListener(device, rate, queue, *selfRemoving);
        });
        auto plain = makePropertyListener([&](const auto&) { ++calls; });
        ASSERT_EQ(addPropertyListener(device, rate, queue, *selfRemoving), kNoError);
        ASSERT_EQ(addPropertyListener(device, {kSelectorWildcard, kScopeWildcard, kElementWildcard}, queue, plain),
                  kNoError);
        // Let at least one delivery land while both are registered, so the removals race live traffic.
        const int before = calls.load();
        // The limit turns a lost notification into a failed assertion instead of an endless wait.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (calls.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(calls.load(), before) << "no notification reached a registered listener";
        // Removed under the same wildcard address it was added with, as the address is part of the
        // identity.
        ASSERT_EQ(removePropertyListener(device, {kSelectorWildcard, kScopeWildcard, kElementWildcard}, queue, plain),
                  kNoError);
        // Covers a round in which only the plain listener was called. If the listener has already
        // removed itself this is refused, so the result is not checked.
        removePropertyListener(device, rate, queue, *selfRemoving);
        // A call still running may be reading the holder, so it has to finish before the holder is
        // reset.
        drain();
        selfRemoving->reset();
    }
    stop = true;
    // Joined before the last drain, so no new notification can be queued behind it.
    changer.join();
    drain();
    EXPECT_EQ(system->listenerCount(device), 0u);
}

// A restart gives the device a new ID under the same name. The rate change that follows therefore
// lands on the new object, and the listener registered with the old ID must stay silent.
TEST_F(ListenerTest, ServerRestartTellsSystemListenersAndSilencesOldDevices) {
    std::atomic<int> listCalls{0};
    std::atomic<int> deviceCalls{0};
    auto listListener = makePropertyListener([&](const auto&) { ++listCalls; });
    auto deviceListener = makePropertyListener([&](const auto&) { ++deviceCalls; });
    ASSERT_EQ(addPropertyListener(kSystemObject, {kPropertyDevices}, queue, listListener), kNoError);
    ASSERT_EQ(addPropertyListener(device, {kPropertyNominalSampleRate}, queue, deviceListener), kNoError);

    system->restartServer();
    system->setNominalSampleRate("mic", 96000.0);
    drain();
    EXPECT_EQ(listCalls.load(), 1);
    EXPECT_EQ(deviceCalls.load(), 0);  // the old ID is gone
    EXPECT_NE(system->deviceID("mic"), device);
    // Registrations on a vanished object can still be removed by their owner.
    EXPECT_EQ(removePropertyListener(device, {kPropertyNominalSampleRate}, queue, deviceListener), kNoError);
    EXPECT_EQ(removePropertyListener(kSystemObject, {kPropertyDevices}, queue, listListener), kNoError);
}

TEST_F(ListenerTest, EachScriptedEventNotifiesWhatItChanged) {
    // Done before any listener is added, so the driver's own notifications stay out of the record,
    // and its microphone is there to be made the default below.
    system->installDriver();
    std::mutex mutex;
    std::vector<std::pair<ObjectID, PropertySelector>> seen;
    auto record = [&](ObjectID object) {
        // The object is captured by value because it is a parameter of record() and is gone by the
        // time the listener runs; the other captures live as long as the test.
        return makePropertyListener([&, object](const std::vector<PropertyAddress>& changed) {
            std::lock_guard lock(mutex);
            for (const auto& address : changed) {
                seen.emplace_back(object, address.selector);
            }
        });
    };
    const PropertyAddress any{kSelectorWildcard, kScopeWildcard, kElementWildcard};
    auto systemListener = record(kSystemObject);
    auto deviceListener = record(device);
    ASSERT_EQ(addPropertyListener(kSystemObject, any, queue, systemListener), kNoError);
    ASSERT_EQ(addPropertyListener(device, any, queue, deviceListener), kNoError);
    // Returns what was seen since the last call and empties the record, so each check covers one
    // event. The drain comes before the lock: a listener waiting for the mutex would keep the
    // queue from ever finishing.
    auto take = [&] {
        drain();
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    };
    using Seen = std::vector<std::pair<ObjectID, PropertySelector>>;

    system->setStreamChannels("mic", kScopeInput, 2);
    EXPECT_EQ(take(), (Seen{{device, kPropertyStreamConfiguration}}));
    system->setRunningSomewhere("mic", true);
    EXPECT_EQ(take(), (Seen{{device, kPropertyDeviceIsRunningSomewhere}}));
    system->setDefaultDevice(kScopeInput, "WexloMic_UID");
    EXPECT_EQ(take(), (Seen{{kSystemObject, kPropertyDefaultInputDevice}}));
    // Hiding the virtual devices takes both defaults with them (the speaker was the only output).
    ASSERT_EQ(setPropertyString(system->driverPlugInID(), {kPropertyWexloVisibility}, "hidden"), kNoError);
    // The comparison is ordered: the device list is announced first, then the default input, then
    // the default output.
    EXPECT_EQ(take(), (Seen{{kSystemObject, kPropertyDevices},
                            {kSystemObject, kPropertyDefaultInputDevice},
                            {kSystemObject, kPropertyDefaultOutputDevice}}));
    system->setNominalSampleRate("mic", 32000.0);
    EXPECT_EQ(take(), (Seen{{device, kPropertyNominalSampleRate}}));
    system->removeDevice("mic");
    // The default input had fallen back to the mic; now there is none.
    EXPECT_EQ(take(), (Seen{{kSystemObject, kPropertyDevices}, {kSystemObject, kPropertyDefaultInputDevice}}));
}

// Each call leaves out one of the two and passes the other, so neither refusal can be caused by
// the other argument.
TEST(ListenerRegistry, RejectsMissingQueueOrListener) {
    ListenerRegistry registry;
    auto queue = std::make_shared<SerialQueue>("wexlo-pipe.registry");
    EXPECT_EQ(registry.add(kSystemObject, {kPropertyDevices}, nullptr, makePropertyListener([](const auto&) {})),
              kParameterError);
    EXPECT_EQ(registry.add(kSystemObject, {kPropertyDevices}, queue, nullptr), kParameterError);
}

}  // namespace
}  // namespace wexlo::hal
