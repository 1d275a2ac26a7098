// Status and configuration attributes of the control object: what "getStatus",
// "getConfig" and "setConfig" read and change. Every getter writes the member
// named after its attribute into the object it is handed; every setter answers
// whether the setting holds the requested value afterwards.
//
// All of them run on the main thread, inside the request analysis. The clip
// manager and the motion detector exist only from "Advertising connected" until a
// firmware update stops them, while requests are also read in "Authenticating"
// and "Updating firmware": their attributes then answer a runtime error instead
// of touching the missing module.
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "DeviceManager.h"
#include "JsonNumbers.h"
#include "Log.h"
#include "LogText.h"
#include "MotorControl.h"
#include "Orvanto.hpp"
#include "PersistenceManager.h"

using json = nlohmann::json;

namespace {

const char* const kNoClipManager = "Clip manager not running";
const char* const kNoMotionDetector = "Motion detector not running";

// A stored position in whole degrees, written as floating-point numbers so the
// wire shows them as 12.0.
json positionToJson(const std::pair<double, double>& panTilt) {
    return json{{"x", double(panTilt.first)}, {"y", double(panTilt.second)}};
}

// The points of interest 1 to 5 in table order, in whole degrees.
json poiListToJson() {
    MotorControl& motor = MotorControl::getInstance();
    json list = json::array();
    for (int i = 1; i <= MotorControl::kPoiCount; ++i) list.push_back(positionToJson(motor.getStoredPosition(i)));
    return list;
}

}  // namespace

void Orvanto::__fillAttributeMaps() {
    struct StatusRow {
        const char* name;
        StatusGetter getter;
    };
    // One row per configuration attribute fills both maps, so a getter can never
    // exist without its setter or the other way round.
    struct ConfigRow {
        const char* name;
        ConfigGetter getter;
        ConfigSetter setter;
    };
    static const StatusRow kStatusRows[] = {
        {"wifi_level", &Orvanto::__getWifiLevel},
        {"fw_version", &Orvanto::__getFwVersion},
        {"current_position", &Orvanto::__getCurrentPosition},
    };
    static const ConfigRow kConfigRows[] = {
        {"horiz_flip", &Orvanto::__getHorFlip, &Orvanto::__setHorFlip},
        {"vert_flip", &Orvanto::__getVerFlip, &Orvanto::__setVerFlip},
        {"img_res", &Orvanto::__getImgRes, &Orvanto::__setImgRes},
        {"day_night_automatic", &Orvanto::__getAutoDayNight, &Orvanto::__setAutoDayNight},
        {"point_of_interest", &Orvanto::__getPoi, &Orvanto::__setPoi},
        {"home_position", &Orvanto::__getHomePosition, &Orvanto::__setHomePosition},
        {"alarm_state", &Orvanto::__getAlarmState, &Orvanto::__setAlarmState},
        {"motion_sensitivity", &Orvanto::__getMotionSensitivity, &Orvanto::__setMotionSensitivity},
        {"videoclip_block_zone", &Orvanto::__getBlockingZone, &Orvanto::__setBlockingZone},
    };
    for (const StatusRow& row : kStatusRows) {
        if (!statusGetters.emplace(row.name, row.getter).second)
            throw std::logic_error(std::string("Duplicate status row: ") + row.name);
    }
    for (const ConfigRow& row : kConfigRows) {
        if (!configGetters.emplace(row.name, row.getter).second || !configSetters.emplace(row.name, row.setter).second)
            throw std::logic_error(std::string("Duplicate attribute row: ") + row.name);
    }
}

// ---------------------------------------------------------------- status

void Orvanto::__getWifiLevel(const std::string& name, json& value) {
    // The RSSI checker's values (a test seam may stand in for it).
    const std::array<int32_t, 3> rssi = seams.rssiValues();
    if (rssi[0] == 0 && rssi[1] == 0 && rssi[2] == 0) {
        value[name] = nullptr;
    } else {
        value[name] = std::to_string(rssi[0]) + "dBm";
    }
}

void Orvanto::__getFwVersion(const std::string& name, json& value) { value[name] = getSoftwareVersion(); }

void Orvanto::__getCurrentPosition(const std::string& name, json& value) {
    // Refuses while auto-panning (checked first) and while commands are queued.
    value[name] = positionToJson(MotorControl::getInstance().getCurrentPosition());
}

// ---------------------------------------------------------------- picture

void Orvanto::__getHorFlip(const std::string& name, json& value) { value[name] = mirrorActive.load(); }

void Orvanto::__getVerFlip(const std::string& name, json& value) { value[name] = flipActive.load(); }

bool Orvanto::__setHorFlip(const std::string&, const json& value) {
    if (!value.is_boolean()) throw std::logic_error("Invalid arguments for set horizontal flip (expected boolean)");
    const bool v = value.get<bool>();
    if (v == mirrorActive.load()) return true;
    videoEncoder->mirror(v);
    if (motionDetector && motionDetector->isMirrored() != v) motionDetector->mirror(v);
    LOG_INFO(std::string("New mirror status: ") + (v ? "1" : "0"));
    mirrorActive = v;
    PersistenceManager::getInstance().set("mirror_active", v ? "1" : "0");
    return true;
}

bool Orvanto::__setVerFlip(const std::string&, const json& value) {
    if (!value.is_boolean()) throw std::logic_error("Invalid arguments for set vertical flip (expected boolean)");
    const bool v = value.get<bool>();
    if (v == flipActive.load()) return true;
    videoEncoder->flip(v);
    if (motionDetector && motionDetector->isFlipped() != v) motionDetector->flip(v);
    LOG_INFO(std::string("New flip status: ") + (v ? "1" : "0"));
    flipActive = v;
    PersistenceManager::getInstance().set("flip_active", v ? "1" : "0");
    return true;
}

void Orvanto::__getImgRes(const std::string& name, json& value) { value[name] = videoEncoder->getChannelQuality(0); }

bool Orvanto::__setImgRes(const std::string&, const json& value) {
    if (!value.is_string()) throw std::logic_error("Invalid arguments for set image resultion (expected string)");
    const std::string quality = value.get<std::string>();
    const std::string previous = videoEncoder->getChannelQuality(0);
    if (previous == quality) return true;
    try {
        videoEncoder->getChannelQuality(0);
        // Only a test that the name exists and has a bitrate at this frame rate:
        // refused here, nothing has changed yet.
        DeviceManager::getQualityConfiguration(quality, videoEncoder->getChannelConf(0).outputFps);
        if (rtspStreamer) rtspStreamer->pause();
        try {
            videoEncoder->updateQuality(0, quality);
        } catch (...) {
            // A failed rebuild must leave neither a stream paused for good nor a
            // channel that claims the new quality without running it: the old
            // quality is rebuilt, then the stream resumed, and the setter says false.
            try {
                videoEncoder->updateQuality(0, previous);
            } catch (const std::exception& e) {
                LOG_ERROR("Error restoring quality \"" + orv::logSafe(previous) + "\": " + orv::logSafe(e.what()));
            }
            if (rtspStreamer) rtspStreamer->resume();
            throw;
        }
        if (rtspStreamer) rtspStreamer->resume();
        videoConfig.at("main_stream")["encoder_output_quality"] = quality;
        PersistenceManager::getInstance().set("video_config", videoConfig.dump(-1, ' ', false, json::error_handler_t::replace));
        LOG_INFO("Video quality successfully updated to: " + orv::logSafe(quality));
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("Error setting quality \"" + orv::logSafe(quality) + "\": " + orv::logSafe(e.what()));
        return false;
    }
}

void Orvanto::__getAutoDayNight(const std::string& name, json& value) { value[name] = nightShift->isAutoMode(); }

bool Orvanto::__setAutoDayNight(const std::string&, const json& value) {
    if (!value.is_boolean()) {
        LOG_WARNING("Argument to set auto day/night mode should be a boolean");
        return false;
    }
    const bool v = value.get<bool>();
    if (v == nightShift->isAutoMode()) return true;
    // Turning it on also restarts the light-level window, so the next decision
    // rests on fresh readings.
    nightShift->setAutoMode(v);
    PersistenceManager::getInstance().set("night_mode_auto", v ? "1" : "0");
    return true;
}

// ---------------------------------------------------------------- positions

void Orvanto::__getPoi(const std::string& name, json& value) { value[name] = poiListToJson(); }

bool Orvanto::__setPoi(const std::string&, const json& value) {
    if (!value.is_number()) {
        LOG_WARNING("Argument to set PoI should be a number");
        return false;
    }
    // Cut toward zero (5.7 is point 5); a value no int32 holds is refused below.
    const int32_t index = orv::jsonToInt32OrMin(value);
    try {
        MotorControl::getInstance().savePoi(index);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error setting PoI: ") + orv::logSafe(e.what()));
        return false;
    }
    return true;
}

void Orvanto::__getHomePosition(const std::string& name, json& value) {
    value[name] = positionToJson(MotorControl::getInstance().getStoredPosition(0));
}

bool Orvanto::__setHomePosition(const std::string&, const json&) {
    // The value is not looked at: the current position becomes home.
    MotorControl::getInstance().saveHomePosition();
    return true;
}

// ---------------------------------------------------------------- alarm and motion

void Orvanto::__getAlarmState(const std::string& name, json& value) {
    if (!clipManager) throw std::runtime_error(kNoClipManager);
    value[name] = clipManager->isSystemAlarmed();
}

bool Orvanto::__setAlarmState(const std::string&, const json& value) {
    if (!value.is_boolean()) throw std::logic_error("Invalid arguments for set alarm state (expected boolean)");
    const bool armed = value.get<bool>();
    // Serialised with the motion callback: an event that read the armed flag just
    // before a disarm cannot start the alarm prompt after it.
    std::lock_guard<std::mutex> lock(eventMutex);
    if (!clipManager) throw std::runtime_error(kNoClipManager);
    clipManager->setSystemAlarmed(armed);
    if (!armed && advertiser && advertiser->getCurrentSound() == AdvertiserSound::Alarm) advertiser->stop();
    return true;
}

void Orvanto::__getMotionSensitivity(const std::string& name, json& value) {
    if (!motionDetector) throw std::runtime_error(kNoMotionDetector);
    // A document without a text "sensitivity" raises the JSON library's error.
    value[name] = motionDetector->getConfiguration().at("sensitivity").get<std::string>();
}

bool Orvanto::__setMotionSensitivity(const std::string&, const json& value) {
    if (!value.is_string()) return false;
    if (!motionDetector) throw std::runtime_error(kNoMotionDetector);
    try {
        motionDetector->setSensitivity(value.get<std::string>());
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error setting sensitivity: ") + orv::logSafe(e.what()));
        return false;
    }
    return true;
}

void Orvanto::__getBlockingZone(const std::string& name, json& value) {
    if (!motionDetector) throw std::runtime_error(kNoMotionDetector);
    value[name] = motionDetector->getBlockingZone();
}

bool Orvanto::__setBlockingZone(const std::string&, const json& value) {
    if (!motionDetector) throw std::runtime_error(kNoMotionDetector);
    try {
        motionDetector->setBlockingZone(value);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Error setting blocking zone: ") + orv::logSafe(e.what()));
        return false;
    }
    return true;
}
