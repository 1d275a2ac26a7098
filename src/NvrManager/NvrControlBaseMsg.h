// Messages exchanged with the network video recorder service: requests and
// responses in JSON text frames (no reports, no retry flag).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

enum class NvrControlMsgType : int32_t {
    Response = 0,
    Request = 1,
};

enum class NvrControlMsgName : int32_t {
    Connection = 0,
    SegmentMetadata = 1,
    SegmentData = 2,
    Index = 3,
};

class NvrControlBaseMsg {
public:
    // Raised when a received JSON value is not a valid message; `code` names the failed check.
    class NvrControlMsgParseError : public std::runtime_error {
    public:
        NvrControlMsgParseError(int code, const std::string& what);
        ~NvrControlMsgParseError() override;

        int code;
    };

    static const std::unordered_map<NvrControlMsgType, std::string> msgTypeMap;
    static const std::unordered_map<NvrControlMsgName, std::string> msgNameMap;

    virtual ~NvrControlBaseMsg();

    virtual nlohmann::json toJson() const = 0;

    // The kind named by the value's "type" key.
    static NvrControlMsgType parseType(const nlohmann::json& value);
    // Tests a received text without building a message; fills `reason` when it fails.
    static bool isValidMessage(const std::string& text, std::string& reason);

    NvrControlMsgType getType() const { return type; }
    NvrControlMsgName getName() const { return name; }
    const std::string& getUuid() const { return uuid; }
    bool hasArgs() const { return args.has_value(); }

    // Raises std::runtime_error "Request with no arguments" when the message has none.
    const nlohmann::json& getArgs() const;
    // Replaces the arguments with a copy of `value`; null means no arguments.
    void setArgs(const nlohmann::json& value);

    // The connection a received message came on, or the one an answer belongs to (that of
    // the request it answers); 0 ties the message to no connection. Never on the wire: the
    // channel writes an answer only on the connection its request came on.
    uint64_t getGeneration() const { return generation; }
    void setGeneration(uint64_t value) { generation = value; }

protected:
    NvrControlBaseMsg(NvrControlMsgType type, NvrControlMsgName name, const std::string& uuid,
                      const std::optional<nlohmann::json>& args);
    explicit NvrControlBaseMsg(const nlohmann::json& object);
    NvrControlBaseMsg(const NvrControlBaseMsg& other);
    NvrControlBaseMsg& operator=(const NvrControlBaseMsg&) = delete;

    void requireType(NvrControlMsgType expected, const char* kind) const;
    nlohmann::json baseJson(const std::string& msgText) const;

    NvrControlMsgType type;
    NvrControlMsgName name;
    std::optional<nlohmann::json> args;
    std::string uuid;
    uint64_t generation = 0;
};
