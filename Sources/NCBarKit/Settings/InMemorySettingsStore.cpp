#include "NCBarKit/Settings/InMemorySettingsStore.h"

namespace wexlo {

InMemorySettingsStore::InMemorySettingsStore(nlohmann::json document) {
    if (document.is_object()) {
        document_ = std::move(document);
    }
}

const nlohmann::json* InMemorySettingsStore::find(std::string_view key) const {
    const auto it = document_.find(key);
    return it == document_.end() ? nullptr : &*it;
}

bool InMemorySettingsStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<bool> InMemorySettingsStore::boolValue(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::string> InMemorySettingsStore::stringValue(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> InMemorySettingsStore::stringArray(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

void InMemorySettingsStore::setBool(std::string_view key, bool value) { store(key, value); }

void InMemorySettingsStore::setString(std::string_view key, std::string_view value) { store(key, std::string(value)); }

void InMemorySettingsStore::setStringArray(std::string_view key, const std::vector<std::string>& value) {
    store(key, value);
}

void InMemorySettingsStore::remove(std::string_view key) {
    const auto it = document_.find(key);
    if (it == document_.end()) {
        return;
    }
    document_.erase(it);
    documentChanged();
}

void InMemorySettingsStore::store(std::string_view key, nlohmann::json value) {
    document_[std::string(key)] = std::move(value);
    documentChanged();
}

}  // namespace wexlo
