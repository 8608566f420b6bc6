// What a keystroke does over any key synthesis, without a display: the order of a chord's
// events, what is sent when some of them are kept back or refused, the releases owed so that no
// key stays held, and the wait for a free keyboard.
#include "shell/key_synthesis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <vector>

namespace mx::shell {

void PrintTo(const KeyEvent& e, std::ostream* os) {
    *os << int(e.code) << (e.down ? " down" : " up");
}

namespace {

constexpr Keycode kCtrl = 37, kShift = 50, kV = 55;

KeyEvent down(Keycode k) { return {k, true}; }
KeyEvent up(Keycode k) { return {k, false}; }

// Takes every event but those it refuses; keys are down for the first `held_polls` looks.
class FakeKeys final : public KeySynthesis {
  public:
    std::set<std::size_t> refused;  // indexes within each batch
    int held_polls = 0;             // negative: held for ever
    int polls = 0;
    std::vector<std::vector<KeyEvent>> batches;

    Result<std::vector<Keycode>> keycodes(const std::vector<Keysym>&) override {
        return std::vector<Keycode>{kCtrl, kV};
    }
    bool any_key_down() override {
        ++polls;
        return held_polls < 0 || polls <= held_polls;
    }
    PasteTarget keys_target() override { return {}; }
    std::vector<bool> send(const std::vector<KeyEvent>& events) override {
        batches.push_back(events);
        std::vector<bool> taken;
        for (std::size_t i = 0; i < events.size(); ++i) taken.push_back(!refused.count(i));
        return taken;
    }
};

TEST(KeySynthesisTest, AChordGoesDownInOrderAndUpInReverse) {
    EXPECT_EQ(chord_events({kCtrl, kV}),
              (std::vector<KeyEvent>{down(kCtrl), down(kV), up(kV), up(kCtrl)}));
    EXPECT_EQ(chord_events({kCtrl, kShift, kV}),
              (std::vector<KeyEvent>{down(kCtrl), down(kShift), down(kV), up(kV), up(kShift),
                                     up(kCtrl)}));
}

// Ctrl+V with some of its four events kept back (as a test does) or refused by the display:
// what goes out in the batch, what is taken, and the releases then owed.
TEST(KeySynthesisTest, EventsNotTakenLeaveOnlyReleasesOwed) {
    struct Case {
        std::set<std::size_t> dropped;
        std::set<std::size_t> refused;  // within the batch that went out
        std::vector<KeyEvent> batch;
        std::vector<bool> taken;
        std::vector<KeyEvent> owed;
    };
    const std::vector<KeyEvent> all = chord_events({kCtrl, kV});
    const Case cases[] = {
        {{}, {}, all, {true, true, true, true}, {}},
        {{3}, {}, {down(kCtrl), down(kV), up(kV)}, {true, true, true, false}, {up(kCtrl)}},
        {{2, 3}, {}, {down(kCtrl), down(kV)}, {true, true, false, false}, {up(kV), up(kCtrl)}},
        {{2}, {}, {down(kCtrl), down(kV), up(kCtrl)}, {true, true, false, true}, {up(kV)}},
        {{1, 2, 3}, {}, {down(kCtrl)}, {true, false, false, false}, {up(kCtrl)}},
        {{0}, {}, {down(kV), up(kV), up(kCtrl)}, {false, true, true, true}, {}},
        {{0, 1, 2, 3}, {}, {}, {false, false, false, false}, {}},
        {{}, {3}, all, {true, true, true, false}, {up(kCtrl)}},
        {{}, {1, 2}, all, {true, false, false, true}, {}},
        {{1}, {1}, {down(kCtrl), up(kV), up(kCtrl)}, {true, false, false, true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dropped) + " dropped, " +
                     ::testing::PrintToString(c.refused) + " refused");
        FakeKeys keys;
        keys.refused = c.refused;
        const auto taken =
            send_events(keys, all, [&](std::size_t i) { return c.dropped.count(i) > 0; });
        EXPECT_EQ(taken, c.taken);
        // Nothing at all goes to the display when every event is kept back.
        if (c.batch.empty())
            EXPECT_TRUE(keys.batches.empty());
        else
            EXPECT_EQ(keys.batches, std::vector<std::vector<KeyEvent>>{c.batch});
        EXPECT_EQ(releases_owed(all, taken), c.owed);
    }
}

TEST(KeySynthesisTest, TheKeystrokeWaitsForAFreeKeyboardUpToItsBound) {
    FakeKeys let_go;
    let_go.held_polls = 3;
    EXPECT_TRUE(wait_for_keys_up(let_go, std::chrono::seconds(20)));
    EXPECT_EQ(let_go.polls, 4);

    FakeKeys held;
    held.held_polls = -1;
    EXPECT_FALSE(wait_for_keys_up(held, std::chrono::milliseconds(30)));
    EXPECT_GT(held.polls, 1);
}

}  // namespace
}  // namespace mx::shell
