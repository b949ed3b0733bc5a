// SPDX-License-Identifier: MIT
// The outbox between the decoder and the host: a text event's text is in the decode buffer
// when its event is posted, later events wait for the host (never posted ahead of it), and a
// full outbox or a teardown neither loses nor reorders an event.
#include "decode/event_outbox.h"

#include <string>
#include <vector>

#include "base/host_window.h"
#include "tests/decode/decoder_fixture.h"

namespace {

std::vector<uint32_t> g_markers;
bool g_notifyWorks = true;
int g_refusePosts = 0;  // events the host's queue refuses before it takes one again

OutboxPostResult PostToHost(const EventOutbox*, int32_t code, intptr_t value, bool) {
    if (g_refusePosts > 0) {
        --g_refusePosts;
        return kOutboxRefused;
    }
    PostToHostWindow(code, value);
    return kOutboxPosted;
}

OutboxPostResult RecordMarker(const EventOutbox*, uint32_t marker) {
    if (!g_notifyWorks) {
        return kOutboxNoTarget;
    }
    if (marker != 0) {
        g_markers.push_back(marker);
    }
    return kOutboxPosted;
}

const OutboxPorts kTestPorts = {PostToHost, RecordMarker};

DecodedText Text(const std::string& digits) {
    DecodedText text = {};
    digits.copy(text.text, digits.size());
    text.length = static_cast<int32_t>(digits.size());
    return text;
}

class Outbox : public DecoderTest {
protected:
    void SetUp() override {
        DecoderTest::SetUp();
        g_markers.clear();
        g_notifyWorks = true;
        g_refusePosts = 0;
        outbox_ = new EventOutbox{};
        OutboxBind(outbox_, &buffer_, &kTestPorts, nullptr, nullptr);
    }
    void TearDown() override {
        OutboxDiscard(outbox_);
        OutboxFree(outbox_);
        delete outbox_;
        DecoderTest::TearDown();
    }

    void AppendText(int code, const std::string& digits) {
        DecodedText text = Text(digits);
        OutboxAppend(outbox_, code, text.length, &text, 1);
    }
    std::string BufferText() {
        return std::string(reinterpret_cast<const char*>(buffer_.numberText),
                           static_cast<size_t>(buffer_.numberLength));
    }
    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const Event& event : Events()) {
            codes.push_back(event.first);
        }
        return codes;
    }

    EventOutbox* outbox_ = nullptr;
};

TEST_F(Outbox, LaterEventsWaitUntilTheMarkerOfATextEventComesBack) {
    AppendText(24, "111");
    OutboxAppend(outbox_, 11, 0, nullptr, 0);
    AppendText(25, "222");
    EXPECT_EQ(Codes(), (std::vector<int>{24}));
    EXPECT_EQ(BufferText(), "111");
    ASSERT_EQ(g_markers.size(), 1u);

    // A stale marker releases nothing.
    EXPECT_FALSE(OutboxRelease(outbox_, g_markers[0] + 1000));
    EXPECT_EQ(Codes(), (std::vector<int>{24}));

    OutboxRelease(outbox_, g_markers[0]);
    EXPECT_EQ(Codes(), (std::vector<int>{24, 11, 25}));
    EXPECT_EQ(BufferText(), "222");
    EXPECT_EQ(Events().back().second, 3);
}

// A host that takes nothing for a long while: a burst far larger than any host queue waits in
// the outbox, nothing goes out ahead of the host, and each event then goes out with its own
// text in the buffer, in order, one marker round trip each.
TEST_F(Outbox, ALongBurstWaitsWholeAndGoesOutEachWithItsText) {
    const int total = 20000;
    for (int i = 0; i < total; ++i) {
        AppendText(24, std::to_string(100000 + i));
    }
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(outbox_->droppedEvents, 0u);
    std::vector<std::string> textAtPost = {BufferText()};
    for (int guard = 0; outbox_->count > 0 && guard < 2 * total; ++guard) {
        OutboxRelease(outbox_, g_markers.back());
        textAtPost.push_back(BufferText());
    }
    ASSERT_EQ(Events().size(), static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(textAtPost[static_cast<size_t>(i)], std::to_string(100000 + i)) << i;
    }
}

// Events without text go out a few at a time, each batch after the host has handled the one
// before: one box cannot fill the host's queue.
TEST_F(Outbox, EventsWithoutTextGoOutInBatchesBehindMarkers) {
    for (int i = 0; i < 3 * kOutboxBatch; ++i) {
        OutboxAppend(outbox_, 11, 0, nullptr, 0);
    }
    EXPECT_EQ(Events().size(), 1u);  // the first went out alone, with its marker
    OutboxRelease(outbox_, g_markers.back());
    EXPECT_EQ(Events().size(), static_cast<size_t>(1 + kOutboxBatch));
    OutboxRelease(outbox_, g_markers.back());
    EXPECT_EQ(Events().size(), static_cast<size_t>(1 + 2 * kOutboxBatch));
}

// Past the limit an event is dropped and counted, and the trace says so when it begins and how
// many were lost once there is room again.
TEST_F(Outbox, PastTheLimitEventsAreDroppedCountedAndTraced) {
    int appended = 0;
    while (outbox_->droppedEvents == 0 && appended < 1000000) {
        AppendText(24, "1225143013800555");
        ++appended;
    }
    ASSERT_GT(outbox_->droppedEvents, 0u);
    EXPECT_GT(appended, 60000);  // well over a minute of a box's uploads
    EXPECT_LE(outbox_->held.chunks * kHeldChunkSize, kOutboxHeldLimit);
    AppendText(24, "1");
    EXPECT_EQ(outbox_->droppedEvents, 2u);
    EXPECT_NE(Trace().find("---- events held for the host past"), std::string::npos);
    for (int i = 0; i < 2000; ++i) {
        OutboxRelease(outbox_, g_markers.back());
    }
    AppendText(25, "2");
    EXPECT_NE(Trace().find("---- 2 events dropped while the host did not take them"),
              std::string::npos);
}

// A host queue that is full refuses a post: the event stays and goes out with the next release.
TEST_F(Outbox, ARefusedPostIsTriedAgainNotLost) {
    g_refusePosts = 1;
    EXPECT_TRUE(OutboxAppend(outbox_, 11, 0, nullptr, 0));
    EXPECT_TRUE(OutboxRetryOwed(outbox_));
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(OutboxRelease(outbox_, 0));
    EXPECT_FALSE(OutboxRetryOwed(outbox_));
    EXPECT_EQ(Codes(), (std::vector<int>{11}));
}

// After its box has gone an outbox goes on handing out its events; the text of the one in the
// host's hands is readable without the decode buffer, and an open box's events wait for them.
TEST_F(Outbox, AGoneBoxsEventsKeepTheirTextsAndGoFirst) {
    AppendText(24, "111");
    AppendText(25, "222");
    OutboxMarkGone(outbox_);
    unsigned char text[LB_TEXT_CAPACITY];
    int length = 0;
    ASSERT_TRUE(OutboxCopyGoneText(text, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)), "111");

    LbDecodeBuffer other = {};
    EventOutbox* open = new EventOutbox{};
    OutboxBind(open, &other, &kTestPorts, nullptr, nullptr);
    DecodedText call = Text("333");
    OutboxAppend(open, 14, call.length, &call, 1);
    EXPECT_EQ(Codes(), (std::vector<int>{24}));

    OutboxRelease(outbox_, g_markers.back());
    ASSERT_TRUE(OutboxCopyGoneText(text, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)), "222");
    OutboxRelease(outbox_, g_markers.back());
    EXPECT_TRUE(OutboxIdle(outbox_));
    EXPECT_FALSE(OutboxCopyGoneText(text, &length));
    OutboxRelease(open, 0);
    EXPECT_EQ(Codes(), (std::vector<int>{24, 25, 14}));
    OutboxDiscard(open);
    OutboxFree(open);
    delete open;
}

// An event without text of an open box that holds nothing waits for a gone box's events too,
// and an empty outbox whose first event finds no room drops and counts it like any other.
TEST_F(Outbox, AnEventThatFindsTheOutboxEmptyKeepsTheOrderAndTheLimits) {
    LbDecodeBuffer other = {};
    EventOutbox* open = new EventOutbox{};
    OutboxBind(open, &other, &kTestPorts, nullptr, nullptr);
    OutboxAppend(open, 11, 0, nullptr, 0);
    OutboxRelease(open, g_markers.back());
    AppendText(24, "111");
    AppendText(25, "222");
    OutboxMarkGone(outbox_);
    OutboxAppend(open, 12, 0, nullptr, 0);
    EXPECT_EQ(Codes(), (std::vector<int>{11, 24}));
    OutboxRelease(outbox_, g_markers.back());
    OutboxRelease(outbox_, g_markers.back());
    EXPECT_EQ(Codes(), (std::vector<int>{11, 24, 25}));
    OutboxRelease(open, 0);
    EXPECT_EQ(Codes(), (std::vector<int>{11, 24, 25, 12}));

    EventOutbox* tight = new EventOutbox{};
    OutboxBind(tight, &other, &kTestPorts, nullptr, nullptr);
    tight->held.limit = 0;  // not even one chunk
    OutboxAppend(tight, 27, 0, nullptr, 0);
    EXPECT_EQ(tight->droppedEvents, 1u);
    EXPECT_EQ(Codes(), (std::vector<int>{11, 24, 25, 12}));
    for (EventOutbox* made : {open, tight}) {
        OutboxDiscard(made);
        OutboxFree(made);
        delete made;
    }
}

// A teardown posts what is held at once, and the outbox then passes events straight on.
TEST_F(Outbox, AFlushPostsEverythingHeldInOrder) {
    AppendText(14, "1");
    AppendText(24, "22");
    OutboxAppend(outbox_, 27, 0, nullptr, 0);
    OutboxFlush(outbox_);
    OutboxAppend(outbox_, 11, 0, nullptr, 0);
    EXPECT_EQ(Codes(), (std::vector<int>{14, 24, 27, 11}));
    EXPECT_EQ(BufferText(), "22");
}

// A marker that cannot be posted would never come back: the events behind it go on.
TEST_F(Outbox, AMarkerThatCannotBePostedHoldsNothingBack) {
    g_notifyWorks = false;
    AppendText(24, "1");
    AppendText(25, "2");
    OutboxAppend(outbox_, 27, 0, nullptr, 0);
    EXPECT_EQ(Codes(), (std::vector<int>{24, 25, 27}));
}

}  // namespace
