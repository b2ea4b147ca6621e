#include "korvel/Ini.h"

#include <algorithm>

#include "params/Utf8.h"

namespace korvel {

IniError::IniError(std::size_t line, std::string reason)
    : std::runtime_error("line " + std::to_string(line) + ": " + reason), line_(line), reason_(std::move(reason)) {}

std::optional<std::string_view> IniSection::get(std::string_view key) const noexcept {
    for (const auto& [k, v] : entries_) {
        if (k == key) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

void IniSection::set(std::string key, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const IniSection* Ini::section(std::string_view name) const noexcept {
    for (const IniSection& s : sections_) {
        if (s.name() == name) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<std::string_view> Ini::get(std::string_view section_name, std::string_view key) const noexcept {
    const IniSection* s = section(section_name);
    return s != nullptr ? s->get(key) : std::nullopt;
}

IniSection& Ini::section_mut(std::string_view name) {
    for (IniSection& s : sections_) {
        if (s.name() == name) {
            return s;
        }
    }
    return sections_.emplace_back(std::string(name));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_comment(char c) { return c == '#' || c == ';'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Decodes a value: plain text, quoted parts and escapes, up to an unquoted comment.
std::string parse_value(std::string_view text, std::size_t line) {
    std::string value;
    std::size_t significant = 0;  // length up to the last quoted or non-blank character
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size()) {
                throw IniError(line, "dangling escape at end of line");
            }
            const char e = text[++i];
            switch (e) {
                case '\\':
                case '"':
                case '\'':
                case '#':
                case ';':
                case '=':
                case ':':
                    value += e;
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 'n':
                    value += '\n';
                    break;
                case '0':
                    value += '\0';
                    break;
                default:
                    throw IniError(line, std::string("unknown escape \\") + e);
            }
            significant = value.size();
        } else if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                value += c;
            }
            significant = value.size();
        } else if (c == '"' || c == '\'') {
            quote = c;
            significant = value.size();
        } else if (is_comment(c)) {
            break;
        } else if (is_space(c)) {
            value += c;  // kept only if something significant follows
        } else {
            value += c;
            significant = value.size();
        }
    }
    if (quote != 0) {
        throw IniError(line, "unterminated quote");
    }
    value.resize(significant);
    return value;
}

}  // namespace

Ini Ini::parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (!detail::is_valid_utf8(text)) {
        throw IniError(1, "text is not valid UTF-8");
    }
    Ini ini;
    IniSection* current = &ini.general_;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        line = trim(line);
        if (line.empty() || is_comment(line.front())) {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) {
                throw IniError(line_no, "missing ']' after section name");
            }
            const std::string_view rest = trim(line.substr(close + 1));
            if (!rest.empty() && !is_comment(rest.front())) {
                throw IniError(line_no, "unexpected text after section name");
            }
            const std::string_view name = trim(line.substr(1, close - 1));
            if (name.empty()) {
                throw IniError(line_no, "empty section name");
            }
            current = &ini.section_mut(name);
            continue;
        }
        const std::size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) {
            throw IniError(line_no, "expected '[section]' or 'key = value'");
        }
        const std::string_view key = trim(line.substr(0, sep));
        if (key.empty()) {
            throw IniError(line_no, "empty key");
        }
        current->set(std::string(key), parse_value(trim(line.substr(sep + 1)), line_no));
    }
    return ini;
}

}  // namespace korvel
