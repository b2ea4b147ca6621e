#include "NCBarKit/Measurement/RuntimeMeasurementBuild.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>

#include "NCBarKit/Bundle/BundleInfo.h"
#include "NCBarKit/Bundle/InfoDictionary.h"
#include "NCBarKit/Measurement/MeasurementError.h"

namespace wexlo {

namespace {

std::string sha256OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MeasurementError::system("read executable", errno);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw MeasurementError::system("read executable", error);
        }
        if (n == 0) break;
        hash.addData(QByteArrayView(buffer, n));
    }
    ::close(fd);
    return hash.result().toHex().toStdString();
}

}  // namespace

RuntimeMeasurementBuild RuntimeMeasurementBuild::describe(const std::string& executable, const QVariantMap& info) {
    if (executable.empty()) throw MeasurementError::invalid("missing executable URL");
    char resolved[PATH_MAX];
    if (::realpath(executable.c_str(), resolved) == nullptr) {
        throw MeasurementError::system("read executable", errno);
    }
    RuntimeMeasurementBuild build;
    build.executablePath = resolved;
    build.executableFileSHA256AtStartup = sha256OfFile(build.executablePath);
    build.bundleIdentifier = infoString(info, "CFBundleIdentifier");
    build.version = infoString(info, "CFBundleShortVersionString");
    build.buildNumber = infoString(info, "CFBundleVersion");
    return build;
}

RuntimeMeasurementBuild RuntimeMeasurementBuild::current() {
    return describe("/proc/self/exe", BundleInfo::infoDictionary());
}

}  // namespace wexlo
