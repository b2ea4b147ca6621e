#include "NCBarKit/App/NCBarApp.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QGuiApplication>

#include "AudioHAL/AudioObject.h"
#include "NCBarKit/App/AppDelegate.h"
#include "NCBarKit/App/AppVersion.h"
#include "NCBarKit/App/ApplicationRelaunch.h"
#include "NCBarKit/App/AudioBackendChoice.h"
#include "NCBarKit/App/SingleInstance.h"
#include "NCBarKit/App/StandardIntegration.h"
#include "NCBarKit/Bundle/BundleInfo.h"
#include "NCBarKit/Logging/DiagnosticLog.h"
#include "NCBarKit/Logging/JournalLogSink.h"
#include "NCBarKit/MainThread/SignalSource.h"
#include "NCBarKit/Measurement/RuntimeMeasurement.h"
#include "NCBarKit/Settings/JsonSettingsStore.h"
#include "NCBarKit/Views/SceneGraphChoice.h"

namespace wexlo {

namespace {

// Diagnostic lines on standard error even where a journal exists (WEXLO_LOG_TO_STDERR=1).
class StandardErrorLogSink final : public LogSink {
public:
    void write(LogCategory category, std::string_view message) override {
        JournalLogSink::writeToStandardError(category, message);
    }
};

}  // namespace

int NCBarApp::run(int argc, char** argv) {
    // Before anything is read: a stop asked for during start is handled once the delegate has
    // its handlers, and a stray SIGUSR1 ends nothing.
    SignalSource::hold(SIGINT);
    SignalSource::hold(SIGTERM);
    SignalSource::ignore(RuntimeMeasurement::snapshotSignal);

    const auto environment = RuntimeMeasurement::processEnvironment();
    if (const auto it = environment.find("WEXLO_LOG_TO_STDERR"); it != environment.end() && it->second == "1") {
        LogSink::replaceStandard(std::make_shared<StandardErrorLogSink>());
    }

    AudioBackendChoice audio;
    try {
        audio = AudioBackendChoice::fromEnvironment(environment);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wexlo-bar: %s\n", error.what());
        return 1;
    }
    if (audio.unavailable) {
        // The routes say what is missing; the backend joins the server once it appears.
        std::fprintf(stderr, "wexlo-bar: no audio server yet (%s); waiting for it\n", audio.unavailable->c_str());
    }
    hal::installBackend(audio.backend);

    // No display at all (a server, CI): Qt's offscreen platform, so both routes still run.
    const bool hasDisplay =
        environment.count("DISPLAY") || environment.count("WAYLAND_DISPLAY") || environment.count("QT_QPA_PLATFORM");
    if (!hasDisplay) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(BundleInfo::executable));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvane7.jp"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(BundleInfo::shortVersion));

    // On a desktop a second launch brings the first copy forward instead of running beside it.
    std::unique_ptr<SingleInstance> instance;
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        const auto socketPath = SingleInstance::standardSocketPath(
            [](const std::string& line) { std::fprintf(stderr, "warning: %s\n", line.c_str()); });
        if (socketPath) instance = std::make_unique<SingleInstance>(*socketPath);
        if (instance && instance->askRunningCopyToRaise()) {
            std::fprintf(stderr, "wexlo-bar: already running; asked it to come forward\n");
            hal::installBackend(nullptr);
            return 0;
        }
    }

    // Before the popup's window is made: its renderer is chosen once per process.
    if (const QString renderer = SceneGraphChoice::applyForThisMachine();
        !renderer.isEmpty() && SceneGraphChoice::isSoftwareRasterizer(renderer)) {
        appDiagnosticLog()("popup drawn by Qt Quick's software renderer: OpenGL here is " + renderer.toStdString());
    }

    int status = 0;
    {
        auto defaults = std::make_shared<JsonSettingsStore>(JsonSettingsStore::standardLocation());
        auto send = std::make_unique<SendController>(defaults);
        auto recv = std::make_unique<RecvController>(defaults);
        auto integration = StandardIntegration::make(defaults, audio.backend, environment);
        AppDelegate::Environment processEnvironment = AppDelegate::processEnvironment();
        processEnvironment.versionText = AppVersion::displayString(BundleInfo::infoDictionary());
        AppDelegate delegate(defaults, std::move(send), std::move(recv), std::move(integration),
                             std::move(processEnvironment));
        if (instance) instance->listen([&delegate] { delegate.raiseInterface(); });
        delegate.applicationDidFinishLaunching();
        status = app.exec();
        // Hiding the devices completes on the audio server's side; events keep flowing meanwhile.
        bool hidden = false;
        delegate.applicationWillTerminate([&hidden] { hidden = true; });
        while (!hidden) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    hal::installBackend(nullptr);
    if (const auto executable = ApplicationRelaunch::requested()) {
        // The updated program, from its installed path: /proc/self/exe is the replaced file.
        instance.reset();
        std::string program = executable->string();
        char* arguments[] = {program.data(), nullptr};
        ::execv(program.c_str(), arguments);
        std::fprintf(stderr, "wexlo-bar: could not restart %s: %s\n", program.c_str(), std::strerror(errno));
    }
    return status;
}

}  // namespace wexlo
