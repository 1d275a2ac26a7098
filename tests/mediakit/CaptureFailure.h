// A capture loop meeting a kit that fails every request at once: the fault is kept for
// a while, then the requests the loop made and the log it wrote in that time are
// counted. A loop that retries at once makes hundreds of thousands of requests and
// megabytes of log in a second; one that rests after a failure makes a few hundred at
// most and a line or two.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "mediakit_test.h"

namespace kittest {

struct FailingCapture {
    size_t requests = 0;  // calls of the failing functions while they failed
    size_t logBytes = 0;  // log written meanwhile
};

inline FailingCapture failCaptureFor(const std::vector<std::string>& functions, std::chrono::milliseconds time,
                                     const orvtest::LogCapture& log, int32_t code = -3) {
    const size_t logBefore = log.text().size();
    mediakit_test::clearCallLog();
    for (const std::string& f : functions) mediakit_test::injectFault(f, code, 1, -1);
    std::this_thread::sleep_for(time);
    mediakit_test::clearFaults();
    FailingCapture out;
    for (const std::string& name : mediakit_test::callNames()) {
        for (const std::string& f : functions) out.requests += name == f;
    }
    out.logBytes = log.text().size() - logBefore;
    return out;
}

}  // namespace kittest
