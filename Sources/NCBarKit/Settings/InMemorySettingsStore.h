#pragma once

#include <nlohmann/json.hpp>

#include "NCBarKit/Settings/SettingsStore.h"

namespace wexlo {

// Settings held in memory as a JSON object; the file store keeps the same document on disk.
class InMemorySettingsStore : public SettingsStore {
public:
    InMemorySettingsStore() = default;
    // `document` must be a JSON object; anything else starts empty.
    explicit InMemorySettingsStore(nlohmann::json document);

    bool contains(std::string_view key) const override;
    std::optional<bool> boolValue(std::string_view key) const override;
    std::optional<std::string> stringValue(std::string_view key) const override;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const override;

    void setBool(std::string_view key, bool value) override;
    void setString(std::string_view key, std::string_view value) override;
    void setStringArray(std::string_view key, const std::vector<std::string>& value) override;
    void remove(std::string_view key) override;

    const nlohmann::json& document() const { return document_; }

protected:
    // After every change of the document.
    virtual void documentChanged() {}

private:
    const nlohmann::json* find(std::string_view key) const;
    void store(std::string_view key, nlohmann::json value);

    nlohmann::json document_ = nlohmann::json::object();
};

}  // namespace wexlo
