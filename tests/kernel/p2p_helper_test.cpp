// The program-wide helper object: built idle, stopped harmlessly.

#include <gtest/gtest.h>

#include "p2p_helper.hpp"

TEST(P2PHelper, IdleObjectStopsAndGoesAwayWithoutHandles) {
    auto* helper = new kzbt::CP2PHelper();
    EXPECT_FALSE(helper->StopRequested());
    EXPECT_EQ(helper->WorkerThread(), nullptr);
    EXPECT_EQ(helper->WakeEvent(), nullptr);
    EXPECT_EQ(helper->ItemCount(), 0u);
    const kzbt::P2PHelperConfig& c = helper->Config();
    EXPECT_EQ(c.number, 1);
    EXPECT_FALSE(c.flag);
    EXPECT_TRUE(c.text1.empty() && c.text7.empty() && c.text10.empty());
    EXPECT_TRUE(c.records.empty() && c.texts.empty() && c.values.empty());

    // Twice: the second call finds nothing to close.
    helper->Stop();
    EXPECT_TRUE(helper->StopRequested());
    helper->Stop();
    EXPECT_EQ(helper->WorkerThread(), nullptr);
    EXPECT_EQ(helper->WakeEvent(), nullptr);
    delete helper;

    // The program's own instance exists from start-up on, idle.
    EXPECT_FALSE(kzbt::g_p2pHelper.StopRequested());
    EXPECT_EQ(kzbt::g_p2pHelper.WorkerThread(), nullptr);
}
