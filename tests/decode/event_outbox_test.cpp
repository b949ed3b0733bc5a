// The outbox between the decoder and the host: a text event's text is in the decode buffer
// when its event is posted, later events wait for the host (never posted ahead of it), and a
// full outbox or a teardown neither loses nor reorders an event.
#include "decode/event_outbox.h"

#include <string>
#include <vector>

#include "tests/decode/decoder_fixture.h"

namespace {

std::vector<uint32_t> g_markers;
bool g_notifyWorks = true;

bool RecordMarker(void*, uint32_t marker) {
    if (g_notifyWorks && marker != 0) {
        g_markers.push_back(marker);
    }
    return g_notifyWorks;
}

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
        outbox_ = new EventOutbox{};
        OutboxBind(outbox_, &buffer_, RecordMarker, nullptr);
    }
    void TearDown() override {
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

// With no marker ever coming back, a burst larger than the outbox still reaches the host: the
// oldest entries go out early, each once, in order; the rest follow the markers.
TEST_F(Outbox, AFullOutboxPostsItsOldestInsteadOfLosingOne) {
    const int total = kOutboxCapacity + 20;
    for (int i = 0; i < total; ++i) {
        AppendText(24, std::to_string(1000 + i));
    }
    std::vector<Event> early = Events();
    ASSERT_EQ(early.size(), static_cast<size_t>(total - kOutboxCapacity));
    EXPECT_EQ(outbox_->forcedReleases, static_cast<uint32_t>(total - kOutboxCapacity - 1));
    for (size_t guard = 0; outbox_->count > 0 && guard < 1000; ++guard) {
        OutboxRelease(outbox_, g_markers.back());
    }
    EXPECT_EQ(Events().size(), static_cast<size_t>(total));
    EXPECT_EQ(BufferText(), std::to_string(1000 + total - 1));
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
