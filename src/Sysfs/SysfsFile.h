// One sysfs store: open write-only, one write of the whole text, close. Each step
// fails with its own message prefix followed by the system error text.
#pragma once

#include <stdexcept>
#include <string>

class SysfsError : public std::runtime_error {
public:
    SysfsError(const std::string& text, int error) : std::runtime_error(text), error_(error) {}
    int error() const { return error_; }  // the errno behind it

private:
    int error_;
};

class SysfsFile {
public:
    struct Messages {
        const char* open;
        const char* write;
        const char* close;
    };
    // shortWriteIsError: a write of fewer bytes than the text counts as failed.
    static void writeText(const std::string& path, const std::string& text, const Messages& messages,
                          bool shortWriteIsError = true);
};
