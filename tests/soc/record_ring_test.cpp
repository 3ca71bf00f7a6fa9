/*
 * Pushes rising numbers into a ring with a size limit and compares what is left, oldest first,
 * with the run of numbers that should survive. One helper copies the ring through its iterators
 * and the other builds the expected run, so a comparison covers length and order as well as
 * values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "soc/record_ring.h"

namespace {

std::vector<int> contents(const sim::RecordRing<int> &r) { return {r.begin(), r.end()}; }

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Through growth and past the limit the ring keeps exactly the newest, in order.
TEST(RecordRing, KeepsTheNewestInOrderAcrossGrowthAndWrap) {
    for (int limit : {1, 5, 32, 33, 100}) {
        sim::RecordRing<int> r(static_cast<std::size_t>(limit));
        for (int n = 0; n < 3 * limit + 7; ++n) {
            r.push_back(n);
            // With limit 5 and n = 7, eight numbers were pushed and 3 is the oldest left.
            const int first = n + 1 > limit ? n + 1 - limit : 0;
            ASSERT_EQ(contents(r), range(first, n + 1)) << "limit " << limit << " after " << n;
            ASSERT_EQ(r.front(), first);
            ASSERT_EQ(r.back(), n);
            ASSERT_EQ(r[r.size() - 1], n);
        }
    }
}

TEST(RecordRing, ClearAndLimitChanges) {
    sim::RecordRing<int> r(10);
    for (int n = 0; n < 25; ++n) r.push_back(n);
    r.set_limit(4);  // keeps the newest four
    EXPECT_EQ(contents(r), range(21, 25));
    r.push_back(25);
    EXPECT_EQ(contents(r), range(22, 26));
    // A higher limit brings nothing back: the four kept numbers stay and two more fit.
    r.set_limit(6);
    r.push_back(26);
    r.push_back(27);
    EXPECT_EQ(contents(r), range(22, 28));
    r.clear();
    EXPECT_TRUE(r.empty());
    r.push_back(1);
    EXPECT_EQ(contents(r), std::vector<int>{1});
    for (int n = 2; n < 12; ++n) r.push_back(n);
    r.clear();  // the room stays, the limit shrinks below it
    r.set_limit(3);
    for (int n = 0; n < 8; ++n) r.push_back(n);
    EXPECT_EQ(contents(r), range(5, 8));
    r.set_limit(0);
    r.push_back(2);
    EXPECT_TRUE(r.empty());
}

}  // namespace
