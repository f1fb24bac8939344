// The strand check: silent on the strand, fatal off it in debug and
// sanitizer builds, compiled out otherwise.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Utils/VRLStrandAssert.h"

namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The failure text is built from the enclosing function's name and the macro's argument, so the
// first death test below matches "strandOnly must run on strand". Renaming this function or its
// parameter breaks that match.
void strandOnly(const Strand& strand) { VRL_ASSERT_ON_STRAND(strand); }

TEST(VRLStrandAssertDeathTest, OnlyTheOwningStrandMayEnter) {
    boost::asio::io_context io;
    Strand mine = boost::asio::make_strand(io);
    Strand other = boost::asio::make_strand(io);
    bool ran = false;
    boost::asio::post(mine, [&] {
        strandOnly(mine);
        ran = true;
    });
    io.run();
    EXPECT_TRUE(ran);
#if defined(VRL_STRAND_CHECKS)
    // The threadsafe style starts the test binary again for each death test, so the lines above it
    // also run in the child.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(strandOnly(mine), "strandOnly must run on strand");
    // The first run() ended for want of work and left the context stopped. Without the restart,
    // the next run() would return at once and the posted handler would never execute.
    io.restart();
    // Being on a strand is not enough: this handler runs on `other` while the check asks for
    // `mine`.
    boost::asio::post(other, [&] { strandOnly(mine); });
    EXPECT_DEATH(io.run(), "must run on strand");
#else
    strandOnly(other);  // release build: compiled out
#endif
}

// State owned by a strand, as the analysis and the run-time check see it.
class StrandOwned {
public:
    explicit StrandOwned(boost::asio::io_context& io) : strand_(boost::asio::make_strand(io)) {}
    Strand& strand() { return strand_; }
    void bump() {
        VRL_RUN_ON(checker_);
        ++count_;
    }
    int count() {
        VRL_RUN_ON(checker_);
        return count_;
    }

private:
    Strand strand_;
    // Members are initialised in declaration order, so strand_ has to stay declared above the
    // checker built from it. The string is what the failure text prints after "must run on".
    vrl::StrandChecker<Strand> checker_{strand_, "StrandOwned::strand_"};
    int count_ VRL_GUARDED_BY(checker_) = 0;
};

TEST(VRLStrandCheckerDeathTest, StrandOwnedStateIsReachedOnlyOnItsStrand) {
    boost::asio::io_context io;
    StrandOwned owned(io);
    int seen = 0;
    boost::asio::post(owned.strand(), [&] {
        owned.bump();
        owned.bump();
        seen = owned.count();
    });
    io.run();
    EXPECT_EQ(seen, 2);
#if defined(VRL_STRAND_CHECKS)
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(owned.bump(), "bump must run on StrandOwned::strand_");
#endif
}

}  // namespace
