// The broker's secret buffers: wiping zeroes the whole allocation, spare
// capacity included, and keeps it; the map keeps one entry per name.
#include <gtest/gtest.h>

#include "../../src/sandbox_broker/secrets.h"

namespace {

using orvik::broker::SecretMap;
using orvik::broker::SecretString;
using orvik::broker::SecretWideBuffer;

template <class Buffer, class T>
void expect_wiped_whole(Buffer& b, T fill) {
    b.reserve(256);
    for (int i = 0; i < 200; ++i) b.push_back(fill);
    // bytes that were once contents now lie in the spare capacity
    for (int i = 0; i < 150; ++i) b.pop_back();
    const std::size_t cap = b.capacity();
    const T* block = b.data();
    b.wipe();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), cap);
    EXPECT_EQ(b.data(), block);
    // The block is read as it lies: growing the buffer again would zero-fill
    // it and hide a wipe that zeroed nothing.
    const volatile T* bytes = block;
    std::size_t left = 0;
    for (std::size_t i = 0; i < cap; ++i)
        if (bytes[i] != T{}) ++left;
    EXPECT_EQ(left, 0u) << "of " << cap;
}

TEST(BrokerFrontSecrets, WipeZeroesContentsAndSpareCapacity) {
    SecretString s;
    expect_wiped_whole(s, 'k');
    SecretWideBuffer w;
    expect_wiped_whole(w, u'\u00e9');
}

TEST(BrokerFrontSecrets, DropReleasesTheAllocation) {
    SecretString s(std::string_view("secret"));
    s.drop();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
}

TEST(BrokerFrontSecrets, MapTakesTheLaterValueAndClearsEverything) {
    SecretMap m;
    m.insert("B", SecretString(std::string_view("1")));
    m.insert("A", SecretString(std::string_view("2")));
    m.insert("B", SecretString(std::string_view("3")));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "A");
    ASSERT_NE(m.find("B"), nullptr);
    EXPECT_EQ(m.find("B")->view(), "3");
    EXPECT_FALSE(m.contains("b"));
    SecretMap moved = std::move(m);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(moved.size(), 2u);
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
