/*
 * Runs the updater against a local HTTPS server that serves a signed feed and its archives. A test
 * publishes releases signed with its own key pair, builds a controller, and starts a check by hand
 * or by moving a manual clock. Results arrive through a manual main queue, which must be pumped
 * before the presenter or installer is read. One fixture records what would be installed; a
 * derived one runs the package installer with shell scripts in place of the privileged commands.
 * Tests without a fixture cover version comparison and the archive-saving installer.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "NCBarKit/Logging/CapturingLogSink.h"
#include "NCBarKit/MainThread/ManualMainQueue.h"
#include "NCBarKit/MainThread/ManualScheduler.h"
#include "NCBarKit/Privileged/CommandScriptHost.h"
#include "NCBarKit/Settings/InMemorySettingsStore.h"
#include "NCBarKit/Updater/CurlHttpsClient.h"
#include "NCBarKit/Updater/DebPackageUpdateInstaller.h"
#include "NCBarKit/Updater/Ed25519Signature.h"
#include "NCBarKit/Updater/StagingUpdateInstaller.h"
#include "NCBarKit/Updater/UpdateFeed.h"
#include "NCBarKit/Updater/UpdaterController.h"
#include "../Support/QtTestSupport.h"

namespace wexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string base64(const unsigned char* bytes, size_t length) {
    // The length macro counts the terminating NUL as well, which the resize below removes. A
    // 64-byte signature needs 89 bytes here and gives 88 characters.
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// A new Ed25519 key pair for each object, so a second KeyPair serves as a foreign signer.
struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and many pairs can be made in one process.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    std::string sign(const std::string& data) const {
        // The signature has a fixed size, which is why no length is asked for, and it is detached:
        // the data itself is not part of the result.
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secretKey);
        return base64(signature, sizeof signature);
    }
};

// The command's output is thrown away, so the failure message carries the command line instead.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A test CA made by openssl and an HTTPS server for 127.0.0.1 signed by it, serving a folder.
class LocalHttpsServer {
public:
    // Makes the certificates, then starts the Python server as a child process and waits until it
    // has printed its port. When the constructor returns, caFile and port are ready to use.
    explicit LocalHttpsServer(const fs::path& dir) : root_(dir / "www") {
        fs::create_directories(root_);
        const std::string d = dir.string();
        // The URLs use an IP address, so the certificate must list it as a subject alternative
        // name of type IP for the client's host check. The temporary stream is closed at the end
        // of the statement, before openssl reads the file.
        std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                             "extendedKeyUsage=serverAuth\n";
        // A self-signed CA that may sign certificates. Two days of validity are enough because it
        // is made anew for each suite.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
            "'/CN=Wexlo Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "-keyout " +
            d + "/ca.key -out " + d + "/ca.pem");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "/server.key -out " + d + "/server.csr");
        // The extensions are passed in here because the request made above does not contain them.
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
        caFile = d + "/ca.pem";

        // Carries the child's standard output to the parent, which learns the port that way.
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(WEXLO_SOURCE_ROOT) + "/Tests/Updater/fixtures/https_server.py";
            execlp("python3", "python3", script.c_str(), root_.c_str(), (d + "/server.pem").c_str(),
                   (d + "/server.key").c_str(), nullptr);
            // Reached only if python3 cannot be started. _exit skips the exit handlers and buffers
            // inherited from the test process.
            _exit(127);
        }
        // The parent must give up its write end, or read would not see the end of the stream when
        // the child dies early. In that case line stays empty and stoi throws instead of the test
        // hanging.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port = std::stoi(line);
    }
    // Waits for the child after the signal, so that no zombie remains and the folder is no longer
    // being served when it is deleted.
    ~LocalHttpsServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    // Replaces an existing file, which lets a test publish a new feed under the same URL. The
    // stream closes within the statement, so the bytes are on disk before the next request.
    void put(const std::string& name, const std::string& bytes) const {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }

    std::string caFile;
    int port = 0;

private:
    fs::path root_;
    pid_t pid_ = -1;
};

class RecordingPresenter final : public UpdatePresenter {
public:
    // Keeps the messages in order; check clears the list first and expects exactly one afterwards.
    void show(Kind kind, const std::string& message) override { shown.emplace_back(kind, message); }
    std::vector<std::pair<Kind, std::string>> shown;
};

class RecordingInstaller final : public UpdateInstaller {
public:
    // The returned sentence becomes the end of the controller's message. The lock covers the
    // append; the tests look at the list after the check has finished.
    std::string install(const UpdateItem& item, const std::string& archive) override {
        std::lock_guard lock(mutex);
        installed.emplace_back(item.version, archive);
        return "Restart Wexlo to use it.";
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> installed;
};

class UpdaterTest : public ::testing::Test {
protected:
    // Certificates and server are made once per suite because they are slow to set up. GoogleTest
    // calls this again for the derived fixture's suite, which then gets its own folder and server.
    static void SetUpTestSuite() {
        dir = new testing::TemporaryDirectory();
        server = new LocalHttpsServer(dir->path());
    }
    static void TearDownTestSuite() {
        // The server goes first, since it serves files from the folder that dir removes.
        delete server;
        delete dir;
    }
    // Sets up a state in which updating is enabled. Tests that want another state change settings
    // or installation before they build the controller.
    UpdaterTest() {
        settings.feedURL = server->url("/feed.xml");
        settings.publicKey = keys.publicBase64();
        settings.currentVersion = "0.1.0";
        // An installed prefix whose program carries a good signature.
        fs::create_directories(prefix.path() / "bin");
        fs::create_directories(prefix.path() / "share" / "wexlo");
        std::ofstream(prefix.path() / "bin" / "wexlo-bar") << "program bytes";
        // The file ends with a newline here, while a later test writes it without one; the updater
        // has to accept both.
        std::ofstream(prefix.path() / "share" / "wexlo" / "wexlo-bar.sig") << keys.sign("program bytes") << "\n";
        installation = {(prefix.path() / "share" / "wexlo").string(), prefix.path() / "bin" / "wexlo-bar"};
    }

    // The default argument may name server because it is a static member, and it is evaluated at
    // each call. Passing nullopt leaves out the test CA.
    std::unique_ptr<UpdaterController> make(std::optional<std::string> caFile = server->caFile) {
        auto controller = std::make_unique<UpdaterController>(defaults, settings, installation,
                                                              std::make_shared<CurlHttpsClient>(caFile), installer,
                                                              presenter, scheduler, mainQueue);
        return controller;
    }
    // Publishes a feed with one item per archive: {version, channel, archive bytes, served path}.
    struct Release {
        // Later fields can be left out of a braced list. Setting one of them on purpose makes the
        // feed contradict the archive.
        std::string version, channel, archive;
        std::string signedBytes = {};  // what the signature covers; the archive when empty
        std::string path = {};         // where it is served; "/<version>.tar.gz" when empty
        // The length the feed announces; the archive's real size when unset.
        std::optional<uint64_t> length = {};
    };
    // Writes the archives first and the feed last, so the feed does not point to a file that is
    // not there yet. Each call replaces the whole feed, though archives of earlier calls stay on
    // disk.
    void publish(const std::vector<Release>& releases) {
        std::string xml = "<?xml version=\"1.0\"?>\n<updates>\n";
        for (const auto& r : releases) {
            // path changes only the advertised URL. The archive is stored under its version in
            // either case.
            const std::string path = r.path.empty() ? "/" + r.version + ".tar.gz" : r.path;
            server->put(r.version + ".tar.gz", r.archive);
            // An item without a channel leaves the attribute out, which marks it as a stable
            // release.
            xml += "  <item version=\"" + r.version + "\"" +
                   (r.channel.empty() ? "" : " channel=\"" + r.channel + "\"") + " url=\"" + server->url(path) +
                   "\" length=\"" + std::to_string(r.length.value_or(r.archive.size())) + "\" signature=\"" +
                   keys.sign(r.signedBytes.empty() ? r.archive : r.signedBytes) + "\"/>\n";
        }
        server->put("feed.xml", xml + "</updates>\n");
    }
    // Runs one manual check from start to finish and returns its message. The controller must be
    // ready before, busy right after the call, and ready again once the main queue has been
    // pumped. With no message or several, the returned text matches none of the expected ones, so
    // the caller's comparison fails.
    std::string check(UpdaterController& controller) {
        presenter->shown.clear();
        EXPECT_TRUE(controller.canCheckForUpdates());
        controller.checkForUpdates();
        EXPECT_FALSE(controller.canCheckForUpdates());
        // The download is real, so the limit is in wall-clock time and does not depend on the
        // manual clock.
        EXPECT_TRUE(mainQueue->runUntil([&] { return controller.canCheckForUpdates(); }, 120s));
        return presenter->shown.size() == 1 ? presenter->shown.front().second : std::string("(no single message)");
    }

    static testing::TemporaryDirectory* dir;
    static LocalHttpsServer* server;
    testing::TemporaryDirectory prefix;
    KeyPair keys;
    UpdaterSettings settings;
    UpdaterController::Installation installation;
    InMemorySettingsStore defaults;
    // Declared before scheduler, whose initializer uses it. The scheduler follows this clock, so
    // advancing it is what makes a scheduled check due.
    std::shared_ptr<hal::ManualClock> clock = std::make_shared<hal::ManualClock>();
    ManualScheduler scheduler{clock};
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
};

testing::TemporaryDirectory* UpdaterTest::dir = nullptr;
LocalHttpsServer* UpdaterTest::server = nullptr;

TEST_F(UpdaterTest, InstallsAVerifiedUpdateAndSaysWhenUpToDate) {
    publish({{"0.1.0", "", "old"}, {"0.2.0", "", "new archive"}});
    auto controller = make();
    ASSERT_TRUE(controller->updaterEnabled());
    // Both items are in the feed, but 0.1.0 is the running version, so 0.2.0 is the one to
    // install.
    EXPECT_EQ(check(*controller), "Wexlo 0.2.0 was downloaded and verified. Restart Wexlo to use it.");
    ASSERT_EQ(installer->installed.size(), 1u);
    EXPECT_EQ(installer->installed[0], std::make_pair(std::string("0.2.0"), std::string("new archive")));

    // The same controller fetches the feed again and finds nothing above its own version.
    publish({{"0.1.0", "", "old"}});
    EXPECT_EQ(check(*controller), "Wexlo 0.1.0 is the newest version available.");
}

TEST_F(UpdaterTest, RefusesEveryArchiveThatDoesNotCheckOut) {
    // Each case breaks one property and leaves the others valid. "tampered" and "original" are
    // both 8 bytes long, so the length check passes and the signature has to catch the change.
    // "short" has a good signature but 5 bytes where 9 are announced, and the third archive has 21
    // bytes where 4 are announced.
    struct Case {
        Release release;
        std::string message;
    } cases[] = {
        {{"0.3.0", "", "tampered", "original"},
         "The update to Wexlo 0.3.0 was not installed: its signature does not match."},
        {{"0.3.0", "", "short", "", "", 9},
         "The update to Wexlo 0.3.0 was not installed: the download has 5 bytes "
         "instead of 9."},
        {{"0.3.0", "", "longer than announced", "", "", 4},
         "The update to Wexlo 0.3.0 was not installed: the archive is larger than expected."},
        {{"0.3.0", "", "cut", "", "/short/0.3.0.tar.gz"}, ""},
    };
    // One controller serves the whole table, so a refused update must leave it ready for the next
    // check.
    auto controller = make();
    for (const auto& c : cases) {
        publish({c.release});
        const std::string message = check(*controller);
        // An empty message marks the download failure, whose text ends with a reason from the HTTP
        // client. Just the fixed beginning is compared.
        if (c.message.empty()) {
            EXPECT_EQ(
                message.rfind("The update to Wexlo 0.3.0 was not installed: the archive could not be downloaded: ", 0),
                0u)
                << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(presenter->shown.front().first, UpdatePresenter::Kind::error);
    }
    EXPECT_TRUE(installer->installed.empty());
}

TEST_F(UpdaterTest, AMalformedFeedIsReportedAndNothingInstalled) {
    auto controller = make();
    // Covers XML that breaks off, a wrong root element, and an item whose version contains
    // characters that do not belong in one. The last is rejected as if the version were missing.
    struct Case {
        std::string xml, message;
    } cases[] = {
        {"<updates><item version=\"1.0\"", "The update feed is not valid: "},
        {"<rss/>", "The update feed is not valid: it does not start with <updates>."},
        {"<updates><item version=\"1.0; rm\" url=\"https://x/a\" length=\"1\" signature=\"AA==\"/></updates>",
         "The update feed is not valid: an item lacks a version, url, length or signature."},
    };
    for (const auto& c : cases) {
        server->put("feed.xml", c.xml);
        // Compares the beginning only, because the first case continues with the parser's own
        // description.
        EXPECT_EQ(check(*controller).rfind(c.message, 0), 0u) << c.xml;
    }
    // Plain HTTP is never followed, whatever the feed says.
    server->put("feed.xml",
                "<updates><item version=\"9.0\" url=\"http://127.0.0.1:1/a.tar.gz\" length=\"1\" "
                "signature=\"AA==\"/></updates>");
    // The refusal is about the scheme and not about a failed connection, so the URL is judged
    // before a download is tried.
    EXPECT_EQ(check(*controller), "The update to Wexlo 9.0 was not installed: the archive is not offered over HTTPS.");
    EXPECT_TRUE(installer->installed.empty());
}

TEST_F(UpdaterTest, BetaItemsAreOfferedOnlyWhenChosen) {
    // The newest item is on a channel nobody chose, so picking simply the highest version would
    // wrongly give 0.4.0.
    publish({{"0.2.0", "", "stable"}, {"0.3.0", "beta", "beta"}, {"0.4.0", "nightly", "nightly"}});
    auto controller = make();
    // Items without a channel need no permission, so the set is empty for stable updates.
    EXPECT_TRUE(controller->channelDelegate().allowedChannels().empty());
    EXPECT_EQ(check(*controller), "Wexlo 0.2.0 was downloaded and verified. Restart Wexlo to use it.");
    // Changed after the controller was built, so the preference must be read when it is needed and
    // not kept from construction.
    defaults.setBool("updates.receiveBetaUpdates", true);  // as the menu flips it
    EXPECT_TRUE(controller->receivesBetaUpdates());
    EXPECT_EQ(controller->channelDelegate().allowedChannels(), std::set<std::string>{"beta"});
    // currentVersion is still 0.1.0, since the recording installer changes nothing. The second
    // check therefore finds an update again, this time the beta.
    EXPECT_EQ(check(*controller), "Wexlo 0.3.0 was downloaded and verified. Restart Wexlo to use it.");
    controller->setReceivesBetaUpdates(false);
    EXPECT_EQ(defaults.boolValue("updates.receiveBetaUpdates"), false);
}

// The release is good, so the missing trust in the server's certificate is the one thing that
// stops it. It already fails at the feed, before an archive is chosen.
TEST_F(UpdaterTest, PeerVerificationStaysOn) {
    publish({{"0.2.0", "", "new archive"}});
    auto controller = make(std::nullopt);  // the system's CAs do not know the test CA
    EXPECT_EQ(check(*controller).rfind("The update feed could not be downloaded: ", 0), 0u);
    EXPECT_TRUE(installer->installed.empty());
}

TEST_F(UpdaterTest, ChecksAutomaticallyOnceADayAndShowsOnlyFoundUpdates) {
    publish({{"0.1.0", "", "same"}});
    auto controller = make();
    // One second short of a day, so the check is not due yet.
    clock->advance(86399s);
    EXPECT_TRUE(controller->canCheckForUpdates());
    clock->advance(1s);
    // Being unable to start another check shows that the scheduled one is running.
    EXPECT_FALSE(controller->canCheckForUpdates());
    ASSERT_TRUE(mainQueue->runUntil([&] { return controller->canCheckForUpdates(); }, 120s));
    EXPECT_TRUE(presenter->shown.empty());  // up to date: nothing to say

    publish({{"0.2.0", "", "new archive"}});
    // Counted from the previous check, a further day makes the next one due, so the timer repeats.
    clock->advance(86400s);
    ASSERT_TRUE(mainQueue->runUntil([&] { return controller->canCheckForUpdates(); }, 120s));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(installer->installed.size(), 1u);
}

TEST_F(UpdaterTest, UpdatingIsOffWithoutAValidInstalledSignature) {
    // Each change either edits the files on disk or the fixture's settings; they capture by
    // reference and run just before the controller is built.
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"development build", [&] { installation.resourceDirectory.reset(); }},
        {"program changed", [&] { std::ofstream(installation.executable) << "patched"; }},
        {"no signature", [&] { fs::remove(prefix.path() / "share" / "wexlo" / "wexlo-bar.sig"); }},
        {"signed by another key", [&] { settings.publicKey = KeyPair().publicBase64(); }},
    };
    auto log = std::make_shared<CapturingLogSink>();
    const auto previous = LogSink::replaceStandard(log);
    // Matched to the cases by position, so a case added above needs its reason at the same place
    // here.
    const char* reasons[] = {"does not run from an installed prefix", "does not verify", "has no signature",
                             "does not verify"};
    size_t index = 0;
    for (const auto& c : cases) {
        log->clear();
        const auto saved = installation;
        const auto savedSettings = settings;
        // Earlier cases may have altered the program or removed its signature, so both files are
        // written again. The saved copies put back what lives in memory.
        std::ofstream(prefix.path() / "bin" / "wexlo-bar") << "program bytes";
        std::ofstream(prefix.path() / "share" / "wexlo" / "wexlo-bar.sig") << keys.sign("program bytes");
        c.change();
        auto controller = make();
        EXPECT_FALSE(controller->updaterEnabled()) << c.name;
        EXPECT_FALSE(controller->isAvailable()) << c.name;
        EXPECT_FALSE(controller->canCheckForUpdates()) << c.name;
        controller->checkForUpdates();
        // Two days cover two daily checks. An empty main queue shows that neither the manual call
        // nor the timer started anything.
        clock->advance(86400s * 2);
        EXPECT_EQ(mainQueue->runPending(), 0u) << c.name;
        EXPECT_TRUE(presenter->shown.empty()) << c.name;
        const auto lines = log->messages(LogCategory::app);
        ASSERT_EQ(lines.size(), 1u) << c.name;  // said once, at construction
        EXPECT_EQ(lines[0].rfind("updating is off: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(reasons[index++]), std::string::npos) << lines[0];
        installation = saved;
        settings = savedSettings;
    }
    LogSink::replaceStandard(previous);
    log->clear();
    EXPECT_TRUE(make()->updaterEnabled());
    EXPECT_TRUE(log->lines().empty()) << "nothing to say when updating is on";
}

// A packaged installation: the feed's .deb goes through a stand-in pkexec to a stand-in apt-get,
// which "installs" it by copying it over installed.deb.
class PackagedUpdaterTest : public UpdaterTest {
protected:
    PackagedUpdaterTest() {
        const fs::path d = tools.path();
        fs::create_directories(d / "root-staging");
        // Called as "/bin/sh -c script", so $3 is the script text. Exit code 126 is what pkexec
        // returns when the user dismisses the password dialog. In swap mode sed takes the source
        // path from the script's /usr/bin/cp line and overwrites that file before the copy is
        // made, so the pattern must keep matching the command the installer writes. Without a mode
        // file the script simply runs what it was given.
        writeScript(d / "pkexec",
                    "#!/bin/sh\n"
                    "echo called >>'" +
                        (d / "pkexec.log").string() +
                        "'\n"
                        "case \"$(cat '" +
                        (d / "mode").string() +
                        "' 2>/dev/null)\" in\n"
                        "  cancel) exit 126 ;;\n"
                        "  swap) f=$(printf '%s\\n' \"$3\" | sed -n \"s|^/usr/bin/cp -- '\\(.*\\)' .*|\\1|p\")\n"
                        "        echo 'not what was verified' >\"$f\" ;;\n"
                        "esac\n"
                        "exec \"$@\"\n");
        // Called as "install -y path", so $3 is the package. If apt.fail exists, it prints an
        // error and exits with 100 before anything is copied.
        writeScript(d / "apt-get",
                    "#!/bin/sh\n"
                    "echo \"$*\" >>'" +
                        (d / "apt.log").string() +
                        "'\n"
                        "if [ -e '" +
                        (d / "apt.fail").string() +
                        "' ]; then\n"
                        "  echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2; exit 100\n"
                        "fi\n"
                        "cp \"$3\" '" +
                        (d / "installed.deb").string() + "'\n");
        // Known content that a failed update has to leave in place.
        std::ofstream(d / "installed.deb") << "the installed package";
    }
    static void writeScript(const fs::path& path, const std::string& text) {
        // The stream must be closed before the script is run, because Linux refuses to execute a
        // file that is open for writing.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all);
    }
    // A file that does not exist gives an empty string, which the tests use to show that a script
    // was not called.
    std::string read(const std::string& name) const {
        std::ifstream in(tools.path() / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::unique_ptr<UpdaterController> makePackaged() {
        const fs::path d = tools.path();
        // The host puts "/bin/sh -c" in front of the script, which gives the pkexec script the
        // arguments it expects.
        auto host =
            std::make_shared<CommandScriptHost>((d / "pkexec").string(), std::vector<std::string>{"/bin/sh", "-c"});
        auto deb = std::make_shared<DebPackageUpdateInstaller>(
            host, DebPackageUpdateInstaller::Commands{(d / "root-staging").string(), (d / "apt-get").string()});
        auto controller = std::make_unique<UpdaterController>(defaults, settings, installation,
                                                              std::make_shared<CurlHttpsClient>(server->caFile), deb,
                                                              presenter, scheduler, mainQueue);
        // Counts restarts instead of performing them, so the test process keeps running.
        controller->setRestartHandler([this] { ++restarts; });
        return controller;
    }
    testing::TemporaryDirectory tools;
    int restarts = 0;
};

TEST_F(PackagedUpdaterTest, AVerifiedPackageIsInstalledFromRootsOwnCopyAndTheAppRestarts) {
    publish({{"0.2.0", "", "new package bytes"}});
    auto controller = makePackaged();
    EXPECT_EQ(check(*controller), "Wexlo 0.2.0 was downloaded and verified. It is installed; Wexlo restarts now.");
    EXPECT_EQ(presenter->shown.front().first, UpdatePresenter::Kind::information);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read("installed.deb"), "new package bytes");
    // One line means one call, so the user is asked for the password once for the whole
    // installation.
    EXPECT_EQ(read("pkexec.log"), "called\n");
    // apt-get was given the copy in root's folder, which is gone again, like the user's copy.
    const std::string apt = read("apt.log");
    // The rest of the name differs from run to run, so apt-get's arguments are compared up to this
    // point.
    const std::string staging = (tools.path() / "root-staging" / "wexlo-update.").string();
    EXPECT_EQ(apt.rfind("install -y " + staging, 0), 0u) << apt;
    EXPECT_TRUE(fs::is_empty(tools.path() / "root-staging"));
}

TEST_F(PackagedUpdaterTest, EveryFailureLeavesTheInstalledCopyAloneAndSaysWhy) {
    // reachesPkexec tells whether the password prompt may appear. Faults found before installing
    // must not get that far. The cases captured here run against a fresh controller each time.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool reachesPkexec;
    } cases[] = {
        {"bad signature",
         [&] {
             publish({{"0.3.0", "", "tampered", "original"}});
         },
         "The update to Wexlo 0.3.0 was not installed: its signature does not match.", false},
        {"wrong length",
         [&] {
             publish({{"0.3.0", "", "short", "", "", 9}});
         },
         "The update to Wexlo 0.3.0 was not installed: the download has 5 bytes instead of 9.", false},
        {"plain-HTTP feed",
         [&] {
             publish({{"0.3.0", "", "package"}});
             settings.feedURL = "http://127.0.0.1:" + std::to_string(server->port) + "/feed.xml";
         },
         "The update feed is not offered over HTTPS.", false},
        {"canceled password prompt",
         [&] {
             publish({{"0.3.0", "", "package"}});
             std::ofstream(tools.path() / "mode") << "cancel";
         },
         "The update to Wexlo 0.3.0 was not installed: the installation was canceled.", true},
        {"failing install",
         [&] {
             publish({{"0.3.0", "", "package"}});
             std::ofstream(tools.path() / "apt.fail") << "";
         },
         "The update to Wexlo 0.3.0 was not installed: the installation failed: E: Sub-process /usr/bin/dpkg "
         "returned an error code (1).",
         true},
        {"package swapped after the check",
         [&] {
             publish({{"0.3.0", "", "package"}});
             std::ofstream(tools.path() / "mode") << "swap";
         },
         "The update to Wexlo 0.3.0 was not installed: the installation failed: the package changed after it was "
         "verified.",
         true},
    };
    // The steps keep the cases apart: remove the control files and logs, arrange the fault, build
    // the controller, check, then restore the settings, which the plain-HTTP case changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto savedSettings = settings;
        for (const char* f : {"mode", "apt.fail", "pkexec.log", "apt.log"}) fs::remove(tools.path() / f);
        // Has to come before makePackaged, because the settings are handed over when the
        // controller is built.
        c.arrange();
        auto controller = makePackaged();
        EXPECT_EQ(check(*controller), c.message);
        EXPECT_EQ(presenter->shown.front().first, UpdatePresenter::Kind::error);
        // The sentinel content shows that no failure touched the installed package.
        EXPECT_EQ(read("installed.deb"), "the installed package");
        EXPECT_EQ(read("pkexec.log"), c.reachesPkexec ? "called\n" : "");
        // This case is recognised by its name, so renaming it in the table means changing it here
        // too. It is the one where a verified package reaches apt-get and apt-get itself fails. In
        // the swap case pkexec runs, but the changed copy is caught before apt-get is called.
        if (std::string(c.name) != "failing install") {
            EXPECT_EQ(read("apt.log"), "") << "nothing unverified reaches the installer";
        }
        // The copy in root's folder is removed after a failure just as after a success.
        EXPECT_TRUE(fs::is_empty(tools.path() / "root-staging"));
        EXPECT_EQ(restarts, 0);
        settings = savedSettings;
    }
}

TEST(UpdateFeed, ComparesVersionsNumerically) {
    EXPECT_LT(UpdateFeed::compareVersions("0.9", "0.10"), 0);
    EXPECT_EQ(UpdateFeed::compareVersions("1.0", "1.0.0"), 0);
    EXPECT_GT(UpdateFeed::compareVersions("2", "1.99.99"), 0);
}

TEST(StagingUpdateInstaller, KeepsTheVerifiedArchiveInTheCache) {
    testing::TemporaryDirectory dir;
    // Points the cache at the temporary folder, so the test does not write to the user's own
    // cache. The 1 replaces a value that is already set.
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    // The braces give version, channel, URL, length and signature. The signature is a dummy, as
    // verifying is done before install is called; this installer just stores the bytes and returns
    // the sentence shown to the user.
    const std::string said = StagingUpdateInstaller().install({"1.2.3", "", "https://x", 3, "s"}, "abc");
    const fs::path archive = dir.path() / "cache" / "jp.orvane7.wexlo" / "updates" / "Wexlo-1.2.3.tar.gz";
    EXPECT_EQ(said, "It was saved as " + archive.string() + "; unpack it over the installation to finish.");
    std::ifstream in(archive);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, "abc");
}

}  // namespace
}  // namespace wexlo
