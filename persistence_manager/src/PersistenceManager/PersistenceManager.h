// Process-wide settings store over the boot environment (fw_printenv / fw_setenv).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class PersistenceManager {
public:
    static PersistenceManager& getInstance();

    // The stored text of key, with trailing white space removed; "" when unset.
    std::string get(const std::string& key);
    // Like get, but tells an unset key (the tool reports it as not defined: no value)
    // apart from a tool that failed (an error): a caller that writes a default back
    // must never take a failed read for a missing value.
    std::optional<std::string> find(const std::string& key);
    // Stores value under key; the value reaches the tool as one untouched argument.
    void set(const std::string& key, const std::string& value);

    PersistenceManager(const PersistenceManager&) = delete;
    PersistenceManager& operator=(const PersistenceManager&) = delete;

private:
    PersistenceManager();
    ~PersistenceManager() = default;

    std::vector<std::string> __buildGetCommand(const std::string& key) const;
    std::vector<std::string> __buildSetCommand(const std::string& key, const std::string& value) const;

    std::mutex mutex;
};

// The Wi-Fi interface's hardware address in upper case, e.g. "AA:BB:CC:DD:EE:FF".
std::string getHardwareMacAddress();
