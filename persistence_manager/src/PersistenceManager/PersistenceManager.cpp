#include "PersistenceManager.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "DevicePaths.h"
#include "Log.h"
#include "Process.h"

namespace {

// A boot-environment tool that hangs (a locked flash, a stuck lock file) must not
// hold the caller, often the main thread, for ever.
orv::ProcessOptions toolOptions() {
    orv::ProcessOptions options;
    options.timeout = orv::kSystemToolTimeLimit;
    return options;
}

std::string unfinished(const orv::ProcessResult& run) {
    return run.timedOut ? " did not finish within " + std::to_string(orv::kSystemToolTimeLimit.count()) + " s"
                        : " was stopped by the stop request";
}

}  // namespace

PersistenceManager& PersistenceManager::getInstance() {
    // Never destroyed: modules may still read settings while the process exits.
    static PersistenceManager* instance = new PersistenceManager();
    return *instance;
}

PersistenceManager::PersistenceManager() { LOG_INFO_AS("PersistenceManager", "Starting Persistence Manager"); }

std::vector<std::string> PersistenceManager::__buildGetCommand(const std::string& key) const {
    return {orv::systemProgram("fw_printenv"), "-l", "/tmp", "-n", key};
}

std::vector<std::string> PersistenceManager::__buildSetCommand(const std::string& key,
                                                               const std::string& value) const {
    return {orv::systemProgram("fw_setenv"), "-l", "/tmp", key, value};
}

std::string PersistenceManager::get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    // Standard error is read and dropped: an unset key is not worth a line on the console.
    orv::ProcessResult run = orv::runProcess(__buildGetCommand(key), toolOptions());
    if (!run.started || run.error != 0) {
        throw std::runtime_error(std::string("Error getting environment variable: ") +
                                 std::strerror(run.error ? run.error : EIO));
    }
    // A tool that had to be killed read nothing: that is no "unset".
    if (run.timedOut || run.stopped) {
        throw std::runtime_error(std::string("Error getting environment variable: ") + "fw_printenv " + key +
                                 unfinished(run));
    }
    // A tool that fails (an unset key makes U-Boot's fw_printenv exit 1) reads as unset.
    if (run.exitStatus != 0) return std::string();
    std::string value = std::move(run.output);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

std::optional<std::string> PersistenceManager::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    orv::ProcessResult run = orv::runProcess(__buildGetCommand(key), toolOptions());
    if (!run.started || run.error != 0) {
        throw std::runtime_error(std::string("Error getting environment variable: ") +
                                 std::strerror(run.error ? run.error : EIO));
    }
    if (run.timedOut || run.stopped) {
        throw std::runtime_error(std::string("Error getting environment variable: ") + "fw_printenv " + key +
                                 unfinished(run));
    }
    if (run.exitStatus != 0) {
        // U-Boot's tool names an unset key exactly so; anything else is a failed read.
        if (run.errorOutput.find("## Error: \"" + key + "\" not defined") != std::string::npos) return std::nullopt;
        throw std::runtime_error(std::string("Error getting environment variable: ") + "fw_printenv " + key +
                                 (run.termSignal ? " killed by signal " + std::to_string(run.termSignal)
                                                 : " exited with status " + std::to_string(run.exitStatus)));
    }
    std::string value = std::move(run.output);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

void PersistenceManager::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    orv::ProcessOptions options = toolOptions();
    options.captureStdout = false;
    options.captureStderr = false;
    orv::ProcessResult run = orv::runProcess(__buildSetCommand(key, value), options);
    if (!run.started || run.error != 0) {
        throw std::runtime_error(std::string("Error setting environment variable: ") +
                                 std::strerror(run.error ? run.error : EIO));
    }
    // A refused write must not pass as stored: the caller would believe a value that
    // the next read does not return. The value itself may be a secret: never quoted.
    if (run.timedOut || run.stopped) {
        throw std::runtime_error(std::string("Error setting environment variable: ") + "fw_setenv " + key +
                                 unfinished(run));
    }
    if (run.exitStatus != 0) {
        throw std::runtime_error(std::string("Error setting environment variable: ") + "fw_setenv " + key +
                                 (run.termSignal ? " killed by signal " + std::to_string(run.termSignal)
                                                 : " exited with status " + std::to_string(run.exitStatus)));
    }
}

std::string getHardwareMacAddress() {
    const std::string path = orv::devicePath("/sys/class/net/wlan0/address");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) {
        throw std::runtime_error(std::string("Error getting hardware MAC Address: ") + std::strerror(errno));
    }
    char line[1024];
    if (std::fgets(line, sizeof(line), file.get()) == nullptr) {
        throw std::runtime_error("Error reading from sysfs file");
    }
    std::string mac;
    for (const char* p = line; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isspace(c)) mac.push_back(static_cast<char>(std::toupper(c)));
    }
    return mac;
}
