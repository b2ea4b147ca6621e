#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace wexlo::testing {

inline std::string commandOutput(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int s = ::pclose(pipe);
    if (status) *status = s;
    return out;
}

// Runs of white space as one space, so a rendered page and a help text compare by words.
inline std::string normalised(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The help text's usage line, its description and every option line (option and meaning) must
// appear in the manual page as `man -l` renders it, so the two cannot drift apart.
inline void expectManualPageSaysWhatHelpSays(const std::string& page, const std::string& help) {
    int status = -1;
    const std::string rendered = normalised(commandOutput("MANWIDTH=200 man -l '" + page + "' 2>&1 | col -b", &status));
    ASSERT_EQ(status, 0) << rendered;
    ASSERT_NE(rendered.find("NAME"), std::string::npos) << rendered;
    std::istringstream lines(help);
    std::string line, paragraph;
    bool options = false;
    while (std::getline(lines, line)) {
        if (line.rfind("usage: ", 0) == 0) {
            EXPECT_NE(rendered.find("SYNOPSIS " + normalised(line.substr(7))), std::string::npos) << line;
        } else if (line == "options:") {
            options = true;
        } else if (!options && !line.empty()) {
            paragraph += line + "\n";
        } else if (options && !line.empty()) {
            EXPECT_NE(rendered.find(normalised(line).substr(1)), std::string::npos) << "option line: " << line;
        }
    }
    EXPECT_NE(rendered.find("DESCRIPTION " + normalised(paragraph)), std::string::npos) << paragraph;
}

}  // namespace wexlo::testing
