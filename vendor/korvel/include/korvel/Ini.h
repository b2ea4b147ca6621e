#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// Thrown by Ini::parse; what() is "line {line}: {reason}".
class IniError : public std::runtime_error {
public:
    IniError(std::size_t line, std::string reason);
    std::size_t line() const noexcept { return line_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::size_t line_;
    std::string reason_;
};

// One [section] of an INI document: keys in first-seen order, case-sensitive.
class IniSection {
public:
    explicit IniSection(std::string name = {}) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    std::optional<std::string_view> get(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return get(key).has_value(); }
    // Replaces the value of an existing key.
    void set(std::string key, std::string value);
    const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

// INI document of the model configuration.
//
// Syntax: one "[section]" or "key = value" (or "key: value") per line; blank lines and lines
// starting with '#' or ';' are ignored, and outside quotes '#' or ';' also starts a comment
// after a value. Keys before the first section belong to the general section. Names and keys
// are case-sensitive and trimmed. A value may mix plain text and "double"- or 'single'-quoted
// parts, quotes keeping whitespace and comment characters; surrounding unquoted whitespace is
// trimmed. Backslash escapes, in and out of quotes: \\ \" \' \t \r \n \0 \# \; \= \:.
// A repeated section continues the earlier one; a repeated key takes the later value.
// Errors: a line that is neither, a missing ']', text after ']', an empty section name or
// key, an unterminated quote, an unknown or dangling escape, text that is not UTF-8.
class Ini {
public:
    static Ini parse(std::string_view text);

    const IniSection& general() const noexcept { return general_; }
    const IniSection* section(std::string_view name) const noexcept;
    // nullopt when the section or the key is absent.
    std::optional<std::string_view> get(std::string_view section, std::string_view key) const noexcept;
    const std::vector<IniSection>& sections() const noexcept { return sections_; }
    bool empty() const noexcept { return general_.entries().empty() && sections_.empty(); }

    IniSection& section_mut(std::string_view name);  // created when absent
    IniSection& general_mut() noexcept { return general_; }

private:
    IniSection general_;
    std::vector<IniSection> sections_;
};

}  // namespace korvel
