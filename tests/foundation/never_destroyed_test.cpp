// Never-destroyed objects: one per call site, the same one on every call and every thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "global/common/helper/never_destroyed.h"

namespace {
int& siteA() { return common::helper::neverDestroyed<int>([] { return new int(1); }); }
int& siteB() { return common::helper::neverDestroyed<int>([] { return new int(2); }); }
}  // namespace

TEST(NeverDestroyed, EachCallSiteOwnsOneObject) {
    EXPECT_NE(&siteA(), &siteB());
    EXPECT_EQ(siteA(), 1);
    EXPECT_EQ(siteB(), 2);
    std::vector<int*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &siteA(); });
    for (auto& t : threads) t.join();
    for (int* p : seen) EXPECT_EQ(p, &siteA());
}
