/*
 * Checks the message list as a first-in, first-out queue that stores its own copies and hands out
 * its head through a smart pointer. Taking a message is two calls, front and then pop, and both
 * throw std::logic_error on an empty list. The tests go from order and copying, through the empty
 * and full cases, to several threads pushing while one thread takes. Messages are mostly compared
 * by their serialised text, which shows kind and content at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraControlMsgList.h"
#include "CameraControlReportMsg.h"
#include "CameraControlRequestMsg.h"
#include "CameraControlResponseMsg.h"

using nlohmann::json;

namespace {

// The pointer from front is held across pop, so the message can still be serialised after it has
// left the list.
std::string takeFront(CameraControlMsgList& list) {
    auto msg = list.front();
    list.pop();
    return msg->toJson().dump();
}

TEST(CameraControlMsgList, KeepsOrderAndKindOfCopies) {
    CameraControlMsgList list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);

    CameraControlRequestMsg request(CameraControlMsgName::Connection, "1", json{{"mac", "AA"}});
    CameraControlResponseMsg response(CameraControlMsgName::GetStatus, false, "2", 7, std::string("no"));
    CameraControlReportMsg report(CameraControlMsgName::EventDetected, "3");
    EXPECT_TRUE(list.push(request));
    EXPECT_TRUE(list.push(response));
    EXPECT_TRUE(list.push(report));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.empty());

    // The list holds copies: later changes of the originals do not reach it.
    request.setArgs(json{{"mac", "BB"}});
    response.setErrorDescription("changed");

    // This pointer is kept to the end of the test, past the pop of its message, to show that
    // removal does not end the message's life.
    auto head = list.front();
    ASSERT_NE(dynamic_cast<CameraControlRequestMsg*>(head.get()), nullptr);
    // A different address from the original shows that the list made its own object, while the
    // cast above shows that the copy kept its derived class.
    EXPECT_NE(head.get(), static_cast<CameraControlBaseMsg*>(&request));
    EXPECT_EQ(takeFront(list), R"({"args":{"mac":"AA"},"msg":"connection","type":"request","uuid":"1"})");
    auto second = list.front();
    ASSERT_NE(dynamic_cast<CameraControlResponseMsg*>(second.get()), nullptr);
    EXPECT_EQ(takeFront(list),
              R"({"errorCode":7,"errorDescription":"no","msg":"getStatus","retry":false,"type":"response","uuid":"2"})");
    ASSERT_NE(dynamic_cast<CameraControlReportMsg*>(list.front().get()), nullptr);
    EXPECT_EQ(takeFront(list), R"({"msg":"eventDetected","type":"report","uuid":"3"})");
    EXPECT_TRUE(list.empty());
    // A head already taken stays valid after it left the list.
    EXPECT_EQ(head->getUuid(), "1");
}

TEST(CameraControlMsgList, EmptyListRaisesLogicErrors) {
    CameraControlMsgList list;
    try {
        list.front();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Tried to get current message from an empty list");
    }
    try {
        list.pop();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Tried to pop a message from an empty list");
    }
    // Filling and draining the list must bring back the same errors as a list that was never used.
    list.push(CameraControlReportMsg(CameraControlMsgName::EventDetected, "x"));
    list.pop();
    EXPECT_THROW(list.pop(), std::logic_error);
    EXPECT_THROW(list.front(), std::logic_error);
}

TEST(CameraControlMsgList, BoundedListRefusesWhenFull) {
    CameraControlMsgList list(2);
    EXPECT_EQ(list.capacity(), 2u);
    EXPECT_TRUE(list.push(CameraControlRequestMsg(CameraControlMsgName::GetStatus, "a")));
    EXPECT_TRUE(list.push(CameraControlRequestMsg(CameraControlMsgName::GetStatus, "b")));
    // A full list refuses by returning false and leaves its contents alone: "c" leaves no trace,
    // so after one pop and the push of "d" the order is "b", "d".
    EXPECT_FALSE(list.push(CameraControlRequestMsg(CameraControlMsgName::GetStatus, "c")));
    EXPECT_EQ(list.size(), 2u);
    list.pop();
    EXPECT_TRUE(list.push(CameraControlRequestMsg(CameraControlMsgName::GetStatus, "d")));
    EXPECT_EQ(list.front()->getUuid(), "b");
    list.pop();
    EXPECT_EQ(list.front()->getUuid(), "d");

    CameraControlMsgList unbounded;
    // Capacity 0 stands for no limit, not for a list that refuses everything.
    EXPECT_EQ(unbounded.capacity(), 0u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(unbounded.push(CameraControlReportMsg(CameraControlMsgName::EventDetected, std::to_string(i))));
    }
    EXPECT_EQ(unbounded.size(), 1000u);
}

// Several producers and one taker, as on the send list: nothing lost, nothing doubled,
// each producer's messages in its own order.
TEST(CameraControlMsgList, ProducersAndOneTakerLoseNothing) {
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    CameraControlMsgList list;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&list, p] {
            for (int i = 0; i < perProducer; ++i) {
                // The uuid carries the producer's number and the argument its running count, so
                // the taker can tell whose message it holds and which one should come next.
                list.push(CameraControlReportMsg(CameraControlMsgName::EventDetected, std::to_string(p),
                                                 json{{"i", i}}));
            }
        });
    }
    std::vector<int> next(producers, 0);
    int taken = 0;
    // The loop ends after 4 * 2000 = 8000 messages; a lost one would keep it waiting.
    while (taken < producers * perProducer) {
        // Checking empty and then calling front and pop as separate steps works because this
        // thread alone removes messages: a list seen as filled cannot be drained in between.
        if (list.empty()) {
            std::this_thread::yield();
            continue;
        }
        auto msg = list.front();
        list.pop();
        int p = std::stoi(msg->getUuid());
        // Each producer's counts must arrive as 0, 1, 2 and so on; a lost, doubled or reordered
        // message breaks the match. Order between producers is left open.
        ASSERT_EQ(msg->getArgs().at("i").get<int>(), next[static_cast<size_t>(p)]);
        ++next[static_cast<size_t>(p)];
        ++taken;
    }
    for (auto& t : threads) {
        t.join();
    }
    // Checked after the joins, when no push can still be under way, so an extra message would show
    // here.
    EXPECT_TRUE(list.empty());
}

}  // namespace
