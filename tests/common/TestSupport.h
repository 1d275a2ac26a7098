// Helpers shared by the tests of every module.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvtest {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the boot-environment stand-ins at an environment of the test's own for its
// lifetime (ORV_FW_ENV_CONFIG), so tests never share or touch the device root's.
class ScopedBootEnv {
public:
    explicit ScopedBootEnv(size_t sizeBytes = 0x4000);
    ~ScopedBootEnv();
    const std::string& configPath() const { return config_; }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string config_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Sets an environment variable for the lifetime of the object and puts back what was
// there before (the host stand-ins read their scripts from the environment they inherit).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Lower-case hexadecimal digits of every byte.
std::string hex(const std::string& bytes);

// Sends the platform log into a temporary folder and reads it back.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Every line logged so far, with the colour escapes removed.
    std::vector<std::string> lines() const;
    std::string text() const;
    bool contains(const std::string& needle) const;
    const std::string& path() const { return file_; }

private:
    TempDir dir_;
    std::string file_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
void makeDirs(const std::string& path);

// Polls cond every few milliseconds until it holds or the time is up.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Folder of the test sources and test-kit scripts (tests/ in the source tree).
std::string testSourceDir();
// Debian's interpreter, which has the python3-* packages the peers need.
std::string systemPython();

// Runs argv, returns exit status (-1 when it could not run); output appended to *out.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

}  // namespace orvtest
