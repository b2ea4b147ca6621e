#pragma once

#include <string_view>

namespace wexlo {

// The measurement directory, created fresh by this process and held open so that later
// snapshots are written relative to it even if its path is swapped underneath.
class RuntimeMeasurementFile {
public:
    // Creates `path` (absolute, new) with mode 0700 and opens it. Throws MeasurementError.
    explicit RuntimeMeasurementFile(std::string_view path);
    ~RuntimeMeasurementFile();
    RuntimeMeasurementFile(const RuntimeMeasurementFile&) = delete;
    RuntimeMeasurementFile& operator=(const RuntimeMeasurementFile&) = delete;

    // Replaces "snapshot.json" atomically with `bytes`. Throws MeasurementError.
    void publish(std::string_view bytes);

    int directoryFD() const { return directoryFD_; }

private:
    int directoryFD_ = -1;
};

}  // namespace wexlo
