#include "NCBarKit/Measurement/RuntimeMeasurementFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <QUuid>

#include "NCBarKit/Measurement/MeasurementError.h"

namespace wexlo {

namespace {

std::string freshUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace

RuntimeMeasurementFile::RuntimeMeasurementFile(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.back() == '/' || path.find('\0') != std::string_view::npos) {
        throw MeasurementError::invalid("measurement directory must be an absolute new path");
    }
    const std::string p(path);
    if (::mkdir(p.c_str(), 0700) != 0) {
        throw MeasurementError::system("create measurement directory (must not exist)", errno);
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw MeasurementError::system("open measurement directory", errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        ::close(fd);
        throw MeasurementError::invalid("measurement directory owner or mode mismatch");
    }
    directoryFD_ = fd;
}

RuntimeMeasurementFile::~RuntimeMeasurementFile() {
    if (directoryFD_ >= 0) ::close(directoryFD_);
}

void RuntimeMeasurementFile::publish(std::string_view bytes) {
    const std::string temporary = ".snapshot-" + freshUUID() + ".tmp";
    const int fd =
        ::openat(directoryFD_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw MeasurementError::system("create snapshot", errno);
    }
    // Whatever happens below, the descriptor is closed and the temporary name removed
    // (after a successful rename it no longer exists and the unlink is a no-op).
    struct Cleanup {
        int dir;
        int fd;
        const std::string& name;
        ~Cleanup() {
            ::close(fd);
            ::unlinkat(dir, name.c_str(), 0);
        }
    } cleanup{directoryFD_, fd, temporary};

    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw MeasurementError::system("write snapshot", n < 0 ? errno : EIO);
        }
        written += static_cast<size_t>(n);
    }
    if (::renameat(directoryFD_, temporary.c_str(), directoryFD_, "snapshot.json") != 0) {
        throw MeasurementError::system("publish snapshot", errno);
    }
}

}  // namespace wexlo
