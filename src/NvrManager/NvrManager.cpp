/*
 * Runs a recorder and a service channel from one background thread. Each tick steps the link state
 * machine, which connects, sends the connection request and hands received messages to
 * __dispatchMessage. That picks a handler by message name; request handlers query the recorder and
 * queue an answer through control. Exceptions inside a request handler become answers with code 1,
 * while those that escape a step are logged and the loop goes on.
 */
#include "NvrManager.h"

#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "FailurePacer.h"
#include "JsonNumbers.h"
#include "Log.h"
#include "LogText.h"
#include "NvrControlRequestMsg.h"
#include "NvrControlResponseMsg.h"
#include "PersistenceManager.h"
#include "ThreadName.h"

using nlohmann::json;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr const char* kDateFormat = "%Y-%m-%dT%H:%M:%S";

// A date of the service's index requests, read as local time without daylight saving.
int64_t parseDate(const std::string& text, const char* key) {
    // Zeroed first because strptime sets only the fields its format names.
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), kDateFormat, &tm);
    // The whole text must match: a trailing "Z" or a fraction of a second leaves end before the
    // terminator and is refused.
    if (end == nullptr || *end != '\0') {
        throw std::runtime_error(std::string("Invalid ") + key + " value, expected YYYY-MM-DDTHH:MM:SS");
    }
    tm.tm_isdst = 0;
    return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

// The link gets a reference to a manager whose members are not built yet, so its constructor may
// store it but not use it.
NvrManager::NvrManager(std::shared_ptr<RecordingChannelProvider> clipRecorder, const std::string& directory)
    : linkFsm(std::make_shared<NvrLinkFsm>(*this)),
      mac(PersistenceManager::getInstance().get("dovrak_mac")),
      control(),
      recorder(std::move(clipRecorder), 0, kSegmentSeconds, directory) {
    handlers[NvrControlMsgName::Connection] = &NvrManager::__onConnectionResponse;
    handlers[NvrControlMsgName::SegmentMetadata] = &NvrManager::__onSegmentMetadata;
    handlers[NvrControlMsgName::SegmentData] = &NvrManager::__onSegmentData;
    handlers[NvrControlMsgName::Index] = &NvrManager::__onIndex;
    // Started last, since the loop uses the handlers, the link, the channel and the recorder from
    // its first tick.
    task = std::async(std::launch::async, &NvrManager::__loop, this);
}

NvrManager::~NvrManager() {
    stopRequested = true;
    // The thread must have ended before the handlers and the link are released, because its
    // current step may still use them. The wait can last for that step plus the sleep after it.
    if (task.valid()) task.wait();
    handlers.clear();
    linkFsm.reset();
    // The recorder and then the channel go with the members.
}

void NvrManager::__loop() {
    orv::setThreadName("NVR Manager");
    // A recorder that fails to start does not end the thread: the link still runs and requests are
    // still answered.
    try {
        recorder.startRecording();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("NVR recording not started: ") + orv::logSafe(e.what()));
    }
    // Ticks on a clock that does not step: a clock set back must not stall the loop.
    auto next = std::chrono::steady_clock::now();
    // A step that keeps failing (a channel that never starts) must not flood the log.
    orv::FailurePacer failures;
    while (!stopRequested) {
        try {
            // startRecording is called just once, before the loop, so nothing here resumes
            // recording when space returns.
            if (recorder.recording && recorder.lowSpace) recorder.stopRecording();  // for good
            linkFsm->step();
        } catch (const std::exception& e) {
            if (const auto line = failures.failed("NVR Manager step failed: " + orv::logSafe(e.what()))) {
                LOG_ERROR(*line);
            }
        }
        // Adding to the planned time rather than to now keeps the period at 100 ms: a step that
        // takes 40 ms is followed by a 60 ms sleep. After a step of 250 ms the plan is 150 ms
        // behind and is moved to now, so the next step starts at once and missed ticks are not
        // made up in a burst.
        next += kTick;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

void NvrManager::__sendConnectionRequest() {
    // The fixed uuid "0" is enough because the link recognises the answer by its name and type,
    // not by its uuid.
    control.sendMsg(NvrControlRequestMsg(NvrControlMsgName::Connection, "0", json{{"mac", mac}}));
}

// The result matters to the link only while it waits for the connection answer: true moves it on
// to serving. Once serving, the link ignores it.
bool NvrManager::__dispatchMessage(const NvrControlBaseMsg& msg) {
    const auto it = handlers.find(msg.getName());
    if (it == handlers.end()) return false;
    return (this->*(it->second))(msg);
}

// The type test must come first, as the cast is valid only for a response. A non-zero code gives
// false, so the link keeps waiting and asks again after its deadline.
bool NvrManager::__onConnectionResponse(const NvrControlBaseMsg& msg) {
    return msg.getType() == NvrControlMsgType::Response &&
           static_cast<const NvrControlResponseMsg&>(msg).getErrorCode() == 0;
}

// Name and uuid are taken from the request so that the answer can be matched to it. The
// description is dropped when code is 0, and null args leave the arguments out.
void NvrManager::__answer(const NvrControlBaseMsg& request, int32_t code, const std::string& description,
                          const json& args) {
    std::optional<std::string> text;
    if (code != 0) text = description;
    std::optional<json> answerArgs;
    if (!args.is_null()) answerArgs = args;
    NvrControlResponseMsg answer(request.getName(), request.getUuid(), code, text, answerArgs);
    // Written only on the connection the request came on.
    answer.setGeneration(request.getGeneration());
    control.sendMsg(answer);
}

namespace {

// The request's arguments checked in order; the first missing or mistyped one is named.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns a reference into args, valid only as long as the message holding them. Arguments that
// are not a JSON object end up in the same error, since find then returns end().
const json& numberArg(const json& args, const char* key, const char* error) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) throw ArgumentError(error);
    return *it;
}

const std::string& stringArg(const json& args, const char* key, const char* error) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) throw ArgumentError(error);
    return it->get_ref<const std::string&>();
}

const char* const kNoArgs = "Arguments in message not found";
const char* const kSegmentIdError = "SegmentId argument not found or with invalid type";

}  // namespace

// Returns true even when the request fails, because an answer with code 1 and the exception's text
// has then been queued. False means the message was not this handler's and got no answer.
bool NvrManager::__onSegmentMetadata(const NvrControlBaseMsg& msg) {
    if (msg.getType() != NvrControlMsgType::Request || msg.getName() != NvrControlMsgName::SegmentMetadata) return false;
    try {
        if (!msg.hasArgs()) throw ArgumentError(kNoArgs);
        const int32_t id = orv::jsonToInt32OrMin(numberArg(msg.getArgs(), "segmentId", kSegmentIdError));
        const NvrRecorder::SegmentInfo info = recorder.getSegmentInfo(id);
        __answer(msg, 0, "",
                 json{{"segmentId", info.id},
                      {"segmentName", info.name},
                      {"segmentDuration", info.duration},
                      {"sizeInBytes", info.size},
                      {"chunkSizeInBytes", NvrControl::kChunkBytes},
                      {"totalChunks", NvrControl::chunksFor(info.size)}});
    } catch (const std::exception& e) {
        __answer(msg, 1, e.what());
    }
    return true;
}

bool NvrManager::__onSegmentData(const NvrControlBaseMsg& msg) {
    if (msg.getType() != NvrControlMsgType::Request || msg.getName() != NvrControlMsgName::SegmentData) return false;
    try {
        // The arguments are also echoed in the answer and in the failure message, which carries
        // the service's segmentId back unchanged.
        if (!msg.hasArgs()) throw ArgumentError(kNoArgs);
        const int32_t id = orv::jsonToInt32OrMin(numberArg(msg.getArgs(), "segmentId", kSegmentIdError));
        const NvrRecorder::SegmentInfo info = recorder.getSegmentInfo(id);
        const std::string path = recorder.getSegmentPath(id);
        // A segment that cannot be read is refused now rather than announced and cut short.
        if (::access(path.c_str(), R_OK) != 0) throw std::runtime_error("Segment could not be read");
        // Sent in place of the remaining chunks should the file fail half-way.
        auto failure = std::make_shared<NvrControlResponseMsg>(msg.getName(), msg.getUuid(), 1,
                                                               std::string("Segment could not be read"), msg.getArgs());
        // The answer and the file are queued in one step, the answer first: the
        // service thread must not write a chunk ahead of it.
        NvrControlResponseMsg answer(msg.getName(), msg.getUuid(), 0, std::nullopt, msg.getArgs());
        // The answer and its file go only on the connection the request came on.
        answer.setGeneration(msg.getGeneration());
        // A refusal queues neither the answer nor the file, so the error answer sent from the
        // catch is the only one for this request.
        if (!control.sendAnswerAndFile(answer, path, info.size, failure)) {
            throw std::runtime_error("Too many segment transfers pending");
        }
    } catch (const std::exception& e) {
        __answer(msg, 1, e.what());
    }
    return true;
}

bool NvrManager::__onIndex(const NvrControlBaseMsg& msg) {
    if (msg.getType() != NvrControlMsgType::Request || msg.getName() != NvrControlMsgName::Index) return false;
    try {
        if (!msg.hasArgs()) throw ArgumentError(kNoArgs);
        const json& args = msg.getArgs();
        const std::string& startText =
            stringArg(args, "startDate", "startDate argument not found or with invalid type");
        const std::string& endText = stringArg(args, "endDate", "endDate argument not found or with invalid type");
        const json& maxEntries = numberArg(args, "maxEntries", "maxEntries argument not found or with invalid type");
        const json& offset = numberArg(args, "offset", "offset argument not found or with invalid type");
        // Dates are parsed after all four arguments are checked, so a missing offset is reported
        // ahead of a badly written startDate.
        const int64_t start = parseDate(startText, "startDate");
        const int64_t end = parseDate(endText, "endDate");
        const NvrRecorder::SegmentList list =
            recorder.listSegments(start, end, orv::jsonToInt64(maxEntries), orv::jsonToInt64(offset));
        // maxEntries in the answer is the number of ids returned, not the limit asked for: a
        // request for 10 that yields 3 ids answers 3. totalEntries comes from the recorder's own
        // count, and offset repeats the request's value as an integer.
        __answer(msg, 0, "",
                 json{{"segmentDuration", kSegmentSeconds},
                      {"maxEntries", list.ids.size()},
                      {"totalEntries", list.total},
                      {"offset", orv::jsonToInt64(offset)},
                      {"segmentId", list.ids}});
    } catch (const std::exception& e) {
        __answer(msg, 1, e.what());
    }
    return true;
}
