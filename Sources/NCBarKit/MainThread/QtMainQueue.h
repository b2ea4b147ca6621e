#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "AudioHAL/DispatchQueue.h"

namespace wexlo {

// "Delivered on the main queue": work posted from any thread runs on the Qt main thread, in
// order. Work still pending when the queue is destroyed is dropped. Create it on the main thread.
class QtMainQueue final : public hal::DispatchQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void async(std::function<void()> work) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    class Context;

private:
    const std::string label_ = "main";
    std::unique_ptr<Context> context_;
};

}  // namespace wexlo
