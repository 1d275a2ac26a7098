#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

// Kind of a control message; the numbers travel nowhere, the texts do.
enum class CameraControlMsgType : int32_t {
    Response = 0,
    Request = 1,
    Report = 2,
};

// Operation named by a control message ("msg" key).
enum class CameraControlMsgName : int32_t {
    Connection = 0,
    StartStream = 1,
    EndStream = 2,
    ConnectionError = 3,
    GetStatus = 4,
    GetConfig = 5,
    SetConfig = 6,
    ExecCmd = 7,
    AppVersion = 8,
    RequestForReflash = 9,
    ReflashStart = 10,
    ReflashStatus = 11,
    CancelUpdate = 12,
    EventDetected = 13,
};

// Common part of every message exchanged with the camera-control server.
class CameraControlBaseMsg {
public:
    // Raised when a received JSON value is not a valid message; `code` names the failed check.
    class CameraControlMsgParseError : public std::runtime_error {
    public:
        CameraControlMsgParseError(int code, const std::string& what);
        ~CameraControlMsgParseError() override;

        int code;
    };

    static const std::unordered_map<CameraControlMsgType, std::string> msgTypeMap;
    static const std::unordered_map<CameraControlMsgName, std::string> msgNameMap;

    // Deepest nesting of arrays and objects that parseJson accepts. Real messages nest a
    // few levels; the bound keeps copying, printing and comparing received values (all
    // recursive in the JSON library) well inside a small thread stack.
    static constexpr int maxJsonDepth = 64;

    virtual ~CameraControlBaseMsg();

    virtual nlohmann::json toJson() const = 0;

    // The kind named by the value's "type" key; the channel uses it to pick the class to build.
    static CameraControlMsgType parseType(const nlohmann::json& value);

    // Tests a received text without building a message; fills `reason` when it fails.
    static bool isValidMessage(const std::string& text, std::string& reason);

    // Parses a received text strictly, refusing nesting deeper than maxJsonDepth
    // (std::runtime_error) besides the JSON library's own syntax errors.
    static nlohmann::json parseJson(const std::string& text);

    CameraControlMsgType getType() const { return type; }
    CameraControlMsgName getName() const { return name; }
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
    CameraControlBaseMsg(CameraControlMsgType type, CameraControlMsgName name, const std::string& uuid,
                         const std::optional<nlohmann::json>& args);
    // Runs the checks shared by every kind on a received value.
    explicit CameraControlBaseMsg(const nlohmann::json& object);
    CameraControlBaseMsg(const CameraControlBaseMsg& other);
    CameraControlBaseMsg& operator=(const CameraControlBaseMsg&) = delete;

    // Raises code 5 when the received type does not suit the kind being built.
    void requireType(CameraControlMsgType expected, const char* kind) const;
    // The keys every kind writes, with `msgText` as "msg".
    nlohmann::json baseJson(const std::string& msgText) const;

    CameraControlMsgType type;
    CameraControlMsgName name;
    std::optional<nlohmann::json> args;
    std::string uuid;
    uint64_t generation = 0;
};
