// One finished segment of an event clip, as the clip capture hands it to the
// uploader, and the kinds of event that start a clip.
#pragma once

#include <cstdint>
#include <string>

enum ClipEventType : int32_t { None = 0, Motion = 1, Sound = 2 };

struct SegmentDescriptor {
    SegmentDescriptor() = default;
    SegmentDescriptor(std::string cameraMac, std::string filename, int64_t startDate, int32_t eventSegment,
                      int64_t eventDate, int64_t segmentDuration, uint32_t index, int32_t event, int64_t clipDuration)
        : cameraMac(std::move(cameraMac)),
          filename(std::move(filename)),
          startDate(startDate),
          eventSegment(eventSegment),
          eventDate(eventDate),
          segmentDuration(segmentDuration == 0 ? 1 : segmentDuration),
          index(index),
          event(event),
          clipDuration(clipDuration) {}

    std::string cameraMac;
    std::string filename;      // full path of the segment file
    int64_t startDate = 0;     // ns since the epoch: start of the clip
    int32_t eventSegment = 0;  // the clip's event type on the segment the event came in
    int64_t eventDate = 0;     // ns since the epoch
    int64_t segmentDuration = 1;  // ms, never 0
    uint32_t index = 0;        // position within the clip
    int32_t event = 0;         // ClipEventType on the pre-buffer and event segments
    int64_t clipDuration = 0;  // ms, on the last segment of a clip only
};
