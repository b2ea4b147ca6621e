/*
 * Tests how the driver is installed and removed, from quoting a path for the shell up to the
 * controller's state after the audio server restarts. The fixture runs real shell scripts in a
 * temporary directory against a simulated audio system, while a manual clock and a manual main
 * queue decide when later steps happen. Counters record the pause, restore and restart callbacks,
 * because which of them ran is the main thing to check. Tests that change the driver bundle do so
 * before they make the controller. Where timing matters, a gated host holds an operation open, and
 * a fake systemctl stands in for the real one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "AudioHAL/AudioObject.h"
#include "AudioHAL/Simulated/SimulatedAudioSystem.h"
#include "NCBarKit/Driver/DriverController.h"
#include "NCBarKit/Driver/DriverServerRestart.h"
#include "NCBarKit/Driver/SimulatedDriverBundle.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/MainThread/ManualScheduler.h"
#include "NCBarKit/Privileged/CommandScriptHost.h"
#include "NCBarKit/Privileged/ShellQuoting.h"
#include "NCCore/Devices/VirtualAppIO.h"
#include "../Support/QtTestSupport.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the ordinary install and the one through systemctl have to end with exactly this text.
constexpr const char* kInstalled =
    "Installed Wexlo.driver. \"Wexlo Mic\" / \"Wexlo Speaker\" will be available in a few seconds.";

TEST(ShellQuoting, KeepsEveryCharacterLiteralThroughTheShell) {
    EXPECT_EQ(shellQuote("a b"), "'a b'");
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an
    // escaped quote and opens again.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote(""), "''");
    // What the shell makes of it is the original text.
    for (std::string text :
         {std::string("o'neil \"$HOME\" `id` \\ ; rm -rf /"), std::string("''"), std::string("\n'")}) {
        testing::TemporaryDirectory dir;
        const fs::path out = dir.path() / "out";
        CommandScriptHost host("/bin/sh", {"-c"});
        // The %s format prints its argument without reading backslashes as escapes, so a
        // difference can come only from the quoting.
        ASSERT_EQ(host.run("printf %s " + shellQuote(text) + " > " + shellQuote(out.string())), PrivResult::ok());
        std::ifstream in(out);
        // Reads character by character without skipping white space, which matters for the text
        // that starts with a newline.
        std::string read((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(read, text);
    }
}

TEST(CommandScriptHost, InterpretsExitStatusAndStandardError) {
    // The rows fix an order of precedence. Status 0 is a success whatever was printed, and 126 or
    // a message about cancelling, in either spelling and case, is a cancellation. Otherwise the
    // trimmed message is the error. Blank text, or bytes that are not valid UTF-8, give way to the
    // name and the status.
    struct Case {
        int status;
        std::string standardError;
        PrivResult expected;
    } cases[] = {
        {0, "warning: something", PrivResult::ok()},
        {126, "", PrivResult::canceled()},
        {1, "execution error: User canceled. (-128)", PrivResult::canceled()},
        {127, "Request dismissed: CANCELLED by user\n", PrivResult::canceled()},
        {1, "  cp: cannot stat 'x': No such file\n", PrivResult::failed("cp: cannot stat 'x': No such file")},
        {127, " \n\t", PrivResult::failed("pkexec exit 127")},
        {1, "\xff\xfe broken", PrivResult::failed("pkexec exit 1")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandScriptHost::interpret(c.status, c.standardError, "pkexec"), c.expected) << c.standardError;
    }
}

TEST(CommandScriptHost, ReportsTheChildsOwnResult) {
    // The script lands in $1 here, so each case decides its own outcome.
    EXPECT_EQ(CommandScriptHost("/bin/sh", {"-c", "exit 3", "sh"}).run("ignored"), PrivResult::failed("sh exit 3"));
    // Only standard error makes the message; the "out" on standard output must not appear in it.
    EXPECT_EQ(CommandScriptHost("/bin/sh", {"-c", "echo 'no space left' >&2; echo out; exit 1", "sh"}).run(""),
              PrivResult::failed("no space left"));
    EXPECT_EQ(CommandScriptHost("/bin/sh", {"-c", "exit 126", "sh"}).run(""), PrivResult::canceled());
    // A program that cannot be started gives the system's error text instead of an exit status.
    const PrivResult missing = CommandScriptHost("/nonexistent/pkexec", {}).run("true");
    EXPECT_EQ(missing, PrivResult::failed("No such file or directory"));
}

// A host that holds the run until the test lets it go.
class GatedHost final : public PrivilegedScriptHost {
public:
    explicit GatedHost(PrivResult result) : result_(std::move(result)) {}
    PrivResult run(const std::string& script) override {
        std::unique_lock lock(mutex_);
        ++runs_;
        scripts_.push_back(script);
        // Announced before the wait, so a test can see that the run has begun while it is still
        // held.
        started_.notify_all();
        // The wait releases the mutex, which lets open() and runs() in from the test's thread. The
        // gate stays open once opened, so later runs pass straight through until close() is
        // called.
        released_.wait(lock, [this] { return open_; });
        return result_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        // Nobody is notified, since a closed gate gives a waiting run nothing to do.
        open_ = false;
    }
    bool waitForRun() {
        std::unique_lock lock(mutex_);
        // The condition covers a run that began before this call. It stays true after the first
        // run, so it can only be used to wait for that one.
        return started_.wait_for(lock, std::chrono::seconds(60), [this] { return runs_ > 0; });
    }
    int runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::condition_variable started_;
    bool open_ = false;
    int runs_ = 0;
    std::vector<std::string> scripts_;
    PrivResult result_;
};

// Sets up a plug-in directory and a carried driver on disk, with a simulated system that the
// bundle is tied to.
class DriverControllerTest : public ::testing::Test {
protected:
    DriverControllerTest()
        : system(std::make_shared<hal::SimulatedAudioSystem>()),
          backend(system),
          plugIns(dir.path() / "HAL"),
          // A quote in the resource path must survive the quoting.
          resources(dir.path() / "Wexlo o'Res \"1\""),
          bundle(simulatedDriverBundle(system, plugIns.string())) {
        // The install script moves the driver into this directory, so it has to exist beforehand.
        fs::create_directories(plugIns);
        fs::create_directories(resources / "Wexlo.driver" / "Contents");
        // The content is a marker that a test reads back from the installed copy.
        std::ofstream(resources / "Wexlo.driver" / "Contents" / "Info") << "driver v2\n";
    }

    // Wires the callbacks to the counters. The bundle is passed here, so a test that replaces
    // restartServer has to do it first.
    std::unique_ptr<DriverController> make(std::shared_ptr<PrivilegedScriptHost> host) {
        auto controller = std::make_unique<DriverController>(
            bundle, DriverController::bundledDriverURL(resources.string(), "Wexlo.driver"), std::move(host), scheduler,
            mainQueue);
        // Calling the hook counts one pause, and the action it returns counts one restore. Keeping
        // the two apart shows whether an operation that paused also restored.
        controller->willRestartCoreAudio = [this]() -> DriverController::RestoreAction {
            ++hookCalls;
            return [this] { ++restores; };
        };
        controller->onCoreAudioRestarted = [this] { ++restartedCalls; };
        return controller;
    }
    static std::shared_ptr<PrivilegedScriptHost> shellHost() {
        return std::make_shared<CommandScriptHost>("/bin/sh", std::vector<std::string>{"-c"});
    }
    // How many times the controller re-read its state while the clock moved on.
    int refreshesDuring(DriverController& controller, std::chrono::seconds span) {
        int count = 0;
        // The lambda refers to the local count, so the connection has to be cut before this method
        // returns.
        auto connection = QObject::connect(&controller, &DriverController::changed, [&] { ++count; });
        clock->advance(span);
        QObject::disconnect(connection);
        return count;
    }
    bool settle(DriverController& controller) {
        // The limit turns an operation that never ends into a failed assertion instead of a
        // hanging test.
        return mainQueue->runUntil([&] { return !controller.busy(); }, 60s);
    }

    // Members are built in this order and destroyed in reverse. The paths need dir, and both the
    // backend and the bundle need system, so moving a line can break the setup.
    testing::TemporaryDirectory dir;
    std::shared_ptr<hal::SimulatedAudioSystem> system;
    hal::ScopedBackend backend;
    fs::path plugIns;
    fs::path resources;
    DriverBundle bundle;
    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    ManualScheduler scheduler{clock};
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    int hookCalls = 0;
    int restores = 0;
    int restartedCalls = 0;
};

TEST_F(DriverControllerTest, InstallsAndUninstallsThroughTheShellAndRestartsTheServer) {
    auto controller = make(shellHost());
    EXPECT_FALSE(controller->isInstalled());
    EXPECT_TRUE(controller->isBundled());
    EXPECT_FALSE(controller->needsReinstall());

    controller->install();
    EXPECT_TRUE(controller->busy());
    EXPECT_FALSE(controller->canStartOperation());
    // Already 1 before anything has settled: install() itself runs the hook, before the outcome is
    // known.
    EXPECT_EQ(hookCalls, 1);
    ASSERT_TRUE(settle(*controller));
    EXPECT_EQ(controller->status(), std::string(kInstalled));
    EXPECT_TRUE(controller->isInstalled());
    EXPECT_FALSE(controller->needsReinstall());
    EXPECT_TRUE(controller->recovering());
    EXPECT_EQ(restartedCalls, 1);
    // After a success the restore action is not used; the controller stays in recovery until
    // recoveryCompleted() is called.
    EXPECT_EQ(restores, 0);
    EXPECT_TRUE(system->driverInstalled());
    EXPECT_TRUE(VirtualAppIO::isResolvable());
    // The last step of the script moves the staging copy into place, so nothing may be left there.
    EXPECT_FALSE(fs::exists(bundle.stagingPath));
    std::ifstream info(fs::path(bundle.installPath) / "Contents" / "Info");
    std::string line;
    std::getline(info, line);
    EXPECT_EQ(line, "driver v2");

    // Install settles: the first check finds the driver current and stops.
    EXPECT_EQ(refreshesDuring(*controller, 1s), 0);
    // The first check falls two seconds after the install: none in the first second, one in the
    // next.
    EXPECT_EQ(refreshesDuring(*controller, 1s), 1);
    EXPECT_EQ(refreshesDuring(*controller, 60s), 0);

    controller->uninstall();  // refused while recovering
    EXPECT_EQ(hookCalls, 1);
    // Ends the recovery, which was what refused the uninstall above.
    controller->recoveryCompleted();
    EXPECT_TRUE(controller->canStartOperation());

    controller->uninstall();
    ASSERT_TRUE(settle(*controller));
    EXPECT_EQ(controller->status(), std::string("Uninstalled Wexlo.driver."));
    EXPECT_FALSE(controller->isInstalled());
    EXPECT_FALSE(system->driverInstalled());
    EXPECT_EQ(restartedCalls, 2);
    EXPECT_EQ(refreshesDuring(*controller, 60s), 0);  // uninstall never settles
}

TEST_F(DriverControllerTest, ScriptsUseQuotedPathsAndDebianTools) {
    auto controller = make(shellHost());
    const std::string S = shellQuote(bundle.stagingPath), I = shellQuote(bundle.installPath);
    const std::string B = shellQuote((resources / "Wexlo.driver").string());
    // All steps are joined with &&, so a failed copy or a failed change of owner or mode stops the
    // script before the installed driver is removed. The new copy is finished in the staging path,
    // and only the final move puts it in place.
    EXPECT_EQ(controller->installScript(), "/usr/bin/rm -rf " + S + " && /usr/bin/cp -R " + B + " " + S +
                                               " && /usr/bin/chown -R root:root " + S +
                                               " && /usr/bin/chmod -R u+rwX,go+rX,go-w " + S + " && /usr/bin/rm -rf " +
                                               I + " && /usr/bin/mv " + S + " " + I);
    EXPECT_EQ(controller->uninstallScript(), "/usr/bin/rm -rf " + I);
}

TEST_F(DriverControllerTest, ASecondRequestWhileBusyDoesNothing) {
    auto host = std::make_shared<GatedHost>(PrivResult::ok());
    auto controller = make(host);
    // The gate is still closed, so the first install is surely under way when the other two
    // requests arrive.
    controller->install();
    controller->install();
    controller->uninstall();
    ASSERT_TRUE(host->waitForRun());
    // One hook call and, below, one run show that the extra requests were dropped, not queued.
    EXPECT_EQ(hookCalls, 1);
    host->open();
    ASSERT_TRUE(settle(*controller));
    EXPECT_EQ(host->runs(), 1);
}

TEST_F(DriverControllerTest, DismissedOrFailedRunsRestoreAndKeepTheInstalledState) {
    struct Case {
        std::shared_ptr<PrivilegedScriptHost> host;
        std::string status;
    } cases[] = {
        {std::make_shared<CommandScriptHost>("/bin/sh", std::vector<std::string>{"-c", "exit 126", "sh"}), "Canceled."},
        {std::make_shared<CommandScriptHost>("/bin/sh", std::vector<std::string>{"-c", "exit 5", "sh"}),
         "Failed: sh exit 5"},
        {std::make_shared<CommandScriptHost>("/nonexistent/pkexec", std::vector<std::string>{}),
         "Failed: No such file or directory"},
    };
    for (auto& c : cases) {
        // All cases share the counters of one fixture, so each starts from zero.
        restores = hookCalls = restartedCalls = 0;
        auto controller = make(c.host);
        controller->install();
        ASSERT_TRUE(settle(*controller));
        EXPECT_EQ(controller->status(), c.status);
        // The hook had already paused, so a run that changed nothing must undo that exactly once,
        // and the step after a restart must not run.
        EXPECT_EQ(restores, 1);
        EXPECT_EQ(restartedCalls, 0);
        EXPECT_FALSE(controller->recovering());
        EXPECT_FALSE(controller->isInstalled());
        EXPECT_FALSE(system->driverInstalled());
        EXPECT_EQ(refreshesDuring(*controller, 60s), 0);
    }
}

// A `systemctl` on PATH that knows the units in $FAKE_UNITS, records its calls and fails restarts
// while $FAKE_FAIL names a file that exists.
class FakeSystemctl {
public:
    // The old PATH is read in the initialiser list, before the body changes it.
    explicit FakeSystemctl(const fs::path& dir) : dir_(dir), oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(dir_ / "bin");
        const fs::path script = dir_ / "bin" / "systemctl";
        // The controller's calls look like "--user show --property=LoadState --value pipewire", so
        // $2 is the verb and $5 the unit. The show branch exits before the failure test, which
        // means that only restarts can be made to fail.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$*\" >> \"$FAKE_CALLS\"\n"
                                 "if [ \"$2\" = show ]; then\n"
                                 "  for u in $FAKE_UNITS; do [ \"$u\" = \"$5\" ] && echo loaded && exit 0; done\n"
                                 "  echo not-found; exit 0\n"
                                 "fi\n"
                                 "if [ -e \"$FAKE_FAIL\" ]; then\n"
                                 "  echo 'Job for pipewire.service failed because the control process exited.' >&2\n"
                                 "  exit 1\n"
                                 "fi\n";
        // The shell script has to be executable to be found through PATH.
        fs::permissions(script, fs::perms::owner_all);
        // Put in front so that the fake is found before a real systemctl. The settings are passed
        // as environment variables because the script runs in another process.
        setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
        setenv("FAKE_CALLS", calls().c_str(), 1);
        setenv("FAKE_FAIL", (dir_ / "fail").c_str(), 1);
    }
    ~FakeSystemctl() {
        // The environment belongs to the whole test program, so without this the tests that follow
        // would still find the fake.
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_UNITS");
    }
    void knows(const char* units) { setenv("FAKE_UNITS", units, 1); }
    void failRestarts() { std::ofstream(dir_ / "fail") << ""; }
    std::string calls() const { return (dir_ / "calls").string(); }
    std::vector<std::string> callLines() const {
        std::ifstream in(calls());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path dir_;
    std::string oldPath_;
};

TEST_F(DriverControllerTest, TheServerRestartRestartsOnlyTheUnitsSystemdKnows) {
    FakeSystemctl systemctl(dir.path() / "systemctl");
    systemctl.knows("pipewire wireplumber");
    const DriverServerRestart restart({"pipewire", "wireplumber", "pipewire-pulse"});
    bundle.restartServer = [restart] { return restart.run(); };
    auto controller = make(shellHost());
    controller->install();
    ASSERT_TRUE(settle(*controller));
    EXPECT_EQ(controller->status(), std::string(kInstalled));
    EXPECT_EQ(restartedCalls, 1);
    EXPECT_EQ(restores, 0);
    // Each unit is asked about in turn, then a single restart names only the two known ones.
    const std::vector<std::string> expected{
        "--user show --property=LoadState --value pipewire", "--user show --property=LoadState --value wireplumber",
        "--user show --property=LoadState --value pipewire-pulse", "--user restart pipewire wireplumber"};
    EXPECT_EQ(systemctl.callLines(), expected);

    // With no known unit there is nothing to restart, and the run reports that as an error text.
    systemctl.knows("");
    EXPECT_EQ(restart.run(), std::string("systemd knows none of the units pipewire wireplumber pipewire-pulse"));
}

TEST_F(DriverControllerTest, AFailedServerRestartAfterInstallingKeepsThePauseAndLogsWhatSystemctlPrinted) {
    FakeSystemctl systemctl(dir.path() / "systemctl");
    systemctl.knows("pipewire wireplumber pipewire-pulse");
    systemctl.failRestarts();
    bundle.restartServer = [] { return DriverServerRestart({"pipewire", "wireplumber", "pipewire-pulse"}).run(); };
    // Declared before the controller, whose log callback refers to it, so it is destroyed later.
    std::vector<std::string> log;
    auto controller = make(shellHost());
    controller->diagnosticLog = [&log](std::string_view line) { log.emplace_back(line); };
    controller->install();
    ASSERT_TRUE(settle(*controller));
    const std::string printed = "Job for pipewire.service failed because the control process exited.";
    EXPECT_EQ(controller->status(),
              "Failed: the files were installed, but restarting the audio server failed: " + printed);
    EXPECT_EQ(log, std::vector<std::string>{"driver operation failed: restarting the audio server failed: " + printed});
    // The post-restart step runs instead of the restore: paused routes wait for the devices.
    EXPECT_EQ(restores, 0);
    EXPECT_EQ(restartedCalls, 1);
    EXPECT_TRUE(controller->recovering());
    EXPECT_TRUE(controller->isInstalled());

    // A script that fails before anything was installed still restores, and logs its message.
    controller->recoveryCompleted();
    // Removes the message of the first controller, so the comparison below sees only the second.
    log.clear();
    // A second controller on the same fixture: restores is still 0 here, so the 1 below belongs to
    // this run.
    auto failing = make(std::make_shared<CommandScriptHost>("/bin/sh", std::vector<std::string>{"-c", "exit 5", "sh"}));
    failing->diagnosticLog = [&log](std::string_view line) { log.emplace_back(line); };
    failing->install();
    ASSERT_TRUE(settle(*failing));
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(log, std::vector<std::string>{"driver operation failed: sh exit 5"});
}

TEST_F(DriverControllerTest, MissingCarriedCopyChangesNothingElse) {
    fs::remove_all(resources / "Wexlo.driver");
    auto controller = make(shellHost());
    EXPECT_FALSE(controller->isBundled());
    controller->install();
    EXPECT_FALSE(controller->busy());
    // The missing driver is noticed before the hook, so nothing was paused and nothing needs
    // restoring.
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(
        controller->status(),
        std::string("Bundled Wexlo.driver was not found (for development builds, use scripts/install_driver.sh)."));
    // Without any resource path the driver counts as not carried, just as with a missing
    // directory.
    auto noResources = std::make_unique<DriverController>(bundle, std::nullopt, shellHost(), scheduler, mainQueue);
    EXPECT_FALSE(noResources->isBundled());
}

TEST_F(DriverControllerTest, AnOutdatedDriverIsCheckedThreeTimesThenLeftToTheNotice) {
    // A restart that does not bring App IO: the files are in place, the devices are not.
    bundle.restartServer = [] { return std::optional<std::string>(); };
    auto controller = make(shellHost());
    controller->install();
    ASSERT_TRUE(settle(*controller));
    EXPECT_TRUE(controller->needsReinstall());
    // The waits double: checks come 2, 4 and 8 seconds after one another, at 2, 6 and 14 seconds
    // in total. Each call moves the clock by just one wait.
    EXPECT_EQ(refreshesDuring(*controller, 2s), 1);
    EXPECT_EQ(refreshesDuring(*controller, 4s), 1);
    system->installDriver();  // the server finally loads it
    EXPECT_EQ(refreshesDuring(*controller, 8s), 1);
    EXPECT_FALSE(controller->needsReinstall());
    // A whole minute passes without a fourth check.
    EXPECT_EQ(refreshesDuring(*controller, 60s), 0);
}

TEST_F(DriverControllerTest, TheSettleCheckEndsWhileBusyAndWithTheController) {
    bundle.restartServer = [] { return std::optional<std::string>(); };
    auto gated = std::make_shared<GatedHost>(PrivResult::ok());
    // Opened beforehand so that the install runs straight through. This host never runs the
    // script, so the next line makes its result by hand.
    gated->open();
    fs::create_directories(bundle.installPath);  // what the script would leave
    auto controller = make(gated);
    controller->install();
    ASSERT_TRUE(settle(*controller));
    // The driver still counts as outdated, so a check is pending, and the rest of the test depends
    // on that.
    ASSERT_TRUE(controller->needsReinstall());
    controller->recoveryCompleted();
    // Holds the uninstall open, so the controller is busy when the pending check falls due.
    gated->close();
    controller->uninstall();
    EXPECT_EQ(refreshesDuring(*controller, 60s), 0);
    gated->open();
    ASSERT_TRUE(settle(*controller));

    controller->recoveryCompleted();
    controller->install();
    ASSERT_TRUE(settle(*controller));
    // Destroys the controller while a check is pending again.
    controller.reset();
    // There is no expectation to read here: a check that outlived the controller would now be
    // called on a destroyed object.
    clock->advance(60s);
}

}  // namespace
}  // namespace wexlo
