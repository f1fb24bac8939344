/*
 * Tests of rectangles, of regions built from rows of horizontal spans, and of the helper that
 * collects invalid areas for a capturer. RowsOf exposes a region's internal rows and RectsOf what
 * its iterator yields, so storage and public view are checked separately. Valid tests the
 * structural rules and is asserted after most changes to a region, before contents are compared.
 * Hand-made tables cover the known edge cases, and a long random run compares the region with a
 * plain bitmap that receives the same operations.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopRegion.h"
#include "OXKit/ScreenRecorder/screen/ScreenCapturerHelper.h"
#include "tests/support/LogCapture.h"

namespace {

using Spans = std::vector<std::pair<int, int>>;
struct RowView {
    int top, bottom;
    Spans spans;
};

// Copies the rows into plain values in the container's order, so the result can be compared with a
// literal and does not depend on the region afterwards.
std::vector<RowView> RowsOf(const DesktopRegion& r) {
    std::vector<RowView> out;
    for (const auto& e : r.rows()) {
        RowView v{e.second->top, e.second->bottom, {}};
        for (const auto& s : e.second->spans) v.spans.emplace_back(s.left, s.right);
        out.push_back(v);
    }
    return out;
}

std::vector<DesktopRect> RectsOf(const DesktopRegion& r) {
    std::vector<DesktopRect> out;
    for (DesktopRegion::Iterator it(r); !it.IsAtEnd(); it.Advance()) out.push_back(it.rect());
    return out;
}

// Every invariant the region promises after any operation.
::testing::AssertionResult Valid(const DesktopRegion& r) {
    const DesktopRegion::Row* prev = nullptr;
    for (const auto& e : r.rows()) {
        const auto& row = *e.second;
        // Rows are keyed by their bottom edge, so an operation that moves a row vertically must
        // also change its key.
        if (e.first != row.bottom) return ::testing::AssertionFailure() << "key != bottom";
        if (row.top >= row.bottom) return ::testing::AssertionFailure() << "empty row";
        if (row.spans.empty()) return ::testing::AssertionFailure() << "row without spans";
        for (size_t i = 0; i < row.spans.size(); ++i) {
            if (row.spans[i].left >= row.spans[i].right) return ::testing::AssertionFailure() << "empty span";
            // Touching counts as a failure too: {0,10} and {10,20} have to be stored as {0,20}.
            if (i > 0 && row.spans[i - 1].right >= row.spans[i].left)
                return ::testing::AssertionFailure() << "spans overlap or touch";
        }
        if (prev) {
            if (prev->bottom > row.top) return ::testing::AssertionFailure() << "rows overlap";
            // Rows may touch only if their spans differ. Equal neighbours must be merged,
            // otherwise the same area could be stored in several ways.
            if (prev->bottom == row.top && prev->spans == row.spans)
                return ::testing::AssertionFailure() << "unmerged rows at " << row.top;
        }
        prev = &row;
    }
    return ::testing::AssertionSuccess();
}

TEST(DesktopGeometry, RectOperationsAndTexts) {
    DesktopRect a(0, 0, 10, 10);
    // Disjoint rectangles must give the default rectangle, not an inverted one such as
    // (20,20)-(10,10).
    a.IntersectWith(DesktopRect(20, 20, 30, 30));
    EXPECT_EQ(a, DesktopRect());
    DesktopRect u;
    // An empty rectangle adds nothing to a union. If its origin counted, the result would be
    // (0,0)-(6,6).
    u.UnionWith(DesktopRect(5, 5, 6, 6));
    EXPECT_EQ(u, DesktopRect(5, 5, 6, 6));
    u.UnionWith(DesktopRect());
    EXPECT_EQ(u, DesktopRect(5, 5, 6, 6));

    DesktopRect s(1, 1, 3, 3);
    // Each edge is scaled and rounded by itself, halves away from zero: 1.5 becomes 2 and 4.5
    // becomes 5.
    s.Scale(1.5);
    EXPECT_EQ(s, DesktopRect(2, 2, 5, 5));
    DesktopRect s2(0, 0, 3, 3);
    s2.Scale(1.5, 1.5);
    EXPECT_EQ(s2, DesktopRect(0, 0, 5, 5));
    DesktopRect neg(-3, -1, 1, 1);
    neg.Scale(1.5);  // -4.5 rounds away from zero
    EXPECT_EQ(neg, DesktopRect(-5, -2, 2, 2));

    EXPECT_TRUE(DesktopRect(0, 0, 10, 10).Contains(DesktopVector(9, 0)));
    // Right and bottom edges are exclusive, so x = 10 is already outside.
    EXPECT_FALSE(DesktopRect(0, 0, 10, 10).Contains(DesktopVector(10, 0)));
    EXPECT_TRUE(DesktopRect(0, 0, 10, 10).ContainsRect(DesktopRect(0, 0, 10, 10)));
    EXPECT_EQ(DesktopVector(10, -3).to_string(), "(x: 10, y: -3)");
    EXPECT_EQ(DesktopSize(1920, 1080).to_string(), "(width: 1920, height: 1080)");
    EXPECT_EQ(DesktopRect(0, 0, 1920, 1080).to_string(), "(0,0)-(1920,1080)");
}

// One row of the table: rectangles added in order, then the expected stored rows, the iterator's
// output and the pixel count.
struct RegionCase {
    const char* name;
    std::vector<DesktopRect> add;
    std::vector<RowView> rows;
    std::vector<DesktopRect> rects;
    int64_t area;
};

TEST(DesktopRegion, AddRectTable) {
    // In the overlap case the shared band y 5 to 10 becomes a row of its own with the joined span
    // 0 to 15. The area is 50 + 75 + 50 = 175, which equals two squares of 100 less the 25 they
    // share.
    const std::vector<RegionCase> cases = {
        {"empty width", {{0, 0, 0, 10}}, {}, {}, 0},
        {"empty point", {{5, 5, 5, 5}}, {}, {}, 0},
        {"side by side", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 10, {{0, 20}}}}, {{0, 0, 20, 10}}, 200},
        {"stacked", {{0, 0, 10, 10}, {0, 10, 10, 20}}, {{0, 20, {{0, 10}}}}, {{0, 0, 10, 20}}, 200},
        {"stacked shifted",
         {{0, 0, 10, 10}, {5, 10, 15, 20}},
         {{0, 10, {{0, 10}}}, {10, 20, {{5, 15}}}},
         {{0, 0, 10, 10}, {5, 10, 15, 20}},
         200},
        {"overlap",
         {{0, 0, 10, 10}, {5, 5, 15, 15}},
         {{0, 5, {{0, 10}}}, {5, 10, {{0, 15}}}, {10, 15, {{5, 15}}}},
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}},
         175},
        {"gap bridged", {{0, 0, 5, 5}, {10, 0, 15, 5}, {4, 0, 11, 5}}, {{0, 5, {{0, 15}}}}, {{0, 0, 15, 5}}, 75},
        {"inserted left", {{10, 0, 15, 5}, {0, 0, 5, 5}}, {{0, 5, {{0, 5}, {10, 15}}}}, {{0, 0, 5, 5}, {10, 0, 15, 5}}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopRegion r(c.add.data(), static_cast<int>(c.add.size()));
        ASSERT_TRUE(Valid(r));
        const auto rows = RowsOf(r);
        // Must stop the test on a mismatch, because the loop indexes both lists with the same
        // counter.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].top, c.rows[i].top);
            EXPECT_EQ(rows[i].bottom, c.rows[i].bottom);
            EXPECT_EQ(rows[i].spans, c.rows[i].spans);
        }
        EXPECT_EQ(RectsOf(r), c.rects);
        EXPECT_EQ(r.area(), c.area);
        EXPECT_EQ(DesktopRegion::Iterator(r).IsAtEnd(), c.rects.empty());
    }
}

TEST(DesktopRegion, IntersectSubtractTranslate) {
    DesktopRegion touching;
    // The squares share only the edge x = 10, which belongs to the second one alone, so no pixel
    // is common.
    touching.Intersect(DesktopRegion(DesktopRect(0, 0, 10, 10)), DesktopRegion(DesktopRect(10, 0, 20, 10)));
    EXPECT_TRUE(touching.is_empty());

    DesktopRegion hole(DesktopRect(0, 0, 10, 10));
    // Cutting out the middle splits one row into three: 0 to 2, 2 to 8 with two spans, and 8 to
    // 10. The outer rows have equal spans but do not touch, so they stay separate.
    hole.Subtract(DesktopRect(2, 2, 8, 8));
    ASSERT_TRUE(Valid(hole));
    const auto rows = RowsOf(hole);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].spans, (Spans{{0, 10}}));
    EXPECT_EQ(rows[1].top, 2);
    EXPECT_EQ(rows[1].spans, (Spans{{0, 2}, {8, 10}}));
    EXPECT_EQ(rows[2].spans, (Spans{{0, 10}}));
    hole.Subtract(DesktopRect(0, 0, 10, 10));
    EXPECT_TRUE(hole.is_empty());

    DesktopRegion down(DesktopRect(0, 0, 10, 10));
    // A vertical move has to rekey the row from 10 to 15; the horizontal move below keeps key 10
    // and shifts the spans.
    down.Translate(0, 5);
    ASSERT_EQ(down.rows().size(), 1u);
    EXPECT_EQ(down.rows().begin()->first, 15);
    DesktopRegion right(DesktopRect(0, 0, 10, 10));
    right.Translate(3, 0);
    EXPECT_EQ(right.rows().begin()->first, 10);
    EXPECT_EQ(RowsOf(right)[0].spans, (Spans{{3, 13}}));

    DesktopRegion self(DesktopRect(0, 0, 4, 4));
    // The argument is the object being changed, so neither call may lose its input while it writes
    // the result.
    self.AddRegion(self);
    self.Subtract(self);
    EXPECT_TRUE(self.is_empty());
}

// Random sequences of operations against a bitmap of the same pixels.
TEST(DesktopRegion, RandomOperationsAgreeWithBitmap) {
    constexpr int kSide = 48;
    constexpr int kOrigin = -8;  // coordinates from -8 to 39 cover negatives
    constexpr int kOperations = 10000;
    using Bitmap = std::vector<bool>;
    // Valid only for coordinates from kOrigin to kOrigin + kSide - 1; a smaller or larger x would
    // land in another row of the bitmap.
    auto at = [](int x, int y) { return static_cast<size_t>((y - kOrigin) * kSide + (x - kOrigin)); };
    std::mt19937 rng(41);
    // Yields -8 to 31. With up to 8 added for the size, the exclusive edges reach 39 at most, so
    // these rectangles fit the bitmap.
    auto coord = [&]() { return static_cast<int>(rng() % (kSide - 8)) + kOrigin; };
    auto randomRect = [&]() {
        const int l = coord(), t = coord();
        // Sizes run from 0 to 8, so empty rectangles are part of the mix.
        return DesktopRect(l, t, l + static_cast<int>(rng() % 9), t + static_cast<int>(rng() % 9));
    };
    auto paint = [&](Bitmap& b, const DesktopRect& r, bool v) {
        for (int y = r.top(); y < r.bottom(); ++y)
            for (int x = r.left(); x < r.right(); ++x) b[at(x, y)] = v;
    };
    auto bitmapOf = [&](const DesktopRegion& r) {
        Bitmap b(kSide * kSide, false);
        std::vector<DesktopRect> rects = RectsOf(r);
        for (size_t i = 0; i < rects.size(); ++i) {
            // Painting a pixel twice would leave no trace in the bitmap, so overlap between the
            // iterator's rectangles is checked pair by pair.
            for (size_t j = i + 1; j < rects.size(); ++j)
                EXPECT_TRUE(DesktopRect::Intersect(rects[i], rects[j]).is_empty()) << "iterator overlaps";
            paint(b, rects[i], true);
        }
        return b;
    };

    DesktopRegion region;
    Bitmap oracle(kSide * kSide, false);
    int64_t oracleArea = 0;
    for (int i = 0; i < kOperations; ++i) {
        const unsigned op = rng() % 6;
        if (op <= 1) {
            const DesktopRect r = randomRect();
            region.AddRect(r);
            paint(oracle, r, true);
        } else if (op == 2) {
            const DesktopRect r = randomRect();
            region.Subtract(r);
            paint(oracle, r, false);
        } else if (op == 3) {
            DesktopRegion other;
            Bitmap ob(kSide * kSide, false);
            for (int k = 0; k < 3; ++k) {
                const DesktopRect r = randomRect();
                // The extra 10 makes the mask larger, so that more of the region survives. It can
                // also pass the bitmap's edge (31 + 8 + 10 = 49), hence the clipping in the paint
                // call. The region itself stays inside the bitmap, so the clipped part cannot
                // affect the intersection.
                other.AddRect(DesktopRect(r.left(), r.top(), r.right() + 10, r.bottom() + 10));
                paint(ob, DesktopRect::Intersect(DesktopRect(r.left(), r.top(), r.right() + 10, r.bottom() + 10),
                                                 DesktopRect(kOrigin, kOrigin, kOrigin + kSide, kOrigin + kSide)),
                      true);
            }
            region.IntersectWith(other);
            for (size_t p = 0; p < oracle.size(); ++p) oracle[p] = oracle[p] && ob[p];
        } else if (op == 4) {
            DesktopRegion other;
            Bitmap ob(kSide * kSide, false);
            for (int k = 0; k < 4; ++k) {
                const DesktopRect r = randomRect();
                other.AddRect(r);
                paint(ob, r, true);
            }
            region.Subtract(other);
            for (size_t p = 0; p < oracle.size(); ++p) oracle[p] = oracle[p] && !ob[p];
        } else {
            // A translation there and back keeps the pixels.
            const int dx = static_cast<int>(rng() % 7) - 3, dy = static_cast<int>(rng() % 7) - 3;
            // The shift of up to 3 may carry the region beyond the bitmap, so only its structure
            // is checked before it moves back. The bitmap needs no update.
            region.Translate(dx, dy);
            ASSERT_TRUE(Valid(region));
            region.Translate(-dx, -dy);
        }
        ASSERT_TRUE(Valid(region)) << "after operation " << i << " (" << op << ")";
        // Contents are compared after every tenth operation and the last one, so a mismatch
        // reported here may come from any operation since the previous comparison.
        if (i % 10 == 0 || i == kOperations - 1) {
            ASSERT_EQ(bitmapOf(region), oracle) << "after operation " << i << " (" << op << ")";
            oracleArea = 0;
            for (bool v : oracle) oracleArea += v;
            ASSERT_EQ(region.area(), oracleArea);
            DesktopRegion copy(region);
            ASSERT_TRUE(copy.Equals(region));
        }
    }
}

TEST(ScreenCapturerHelper, TakeAndGrid) {
    DesktopRegion out;
    // The 4 is a base-2 logarithm, so cells are 16 wide: left and top go down to 0 and 16, right
    // and bottom up to 32 and 48.
    ScreenCapturerHelper::ExpandToGrid(DesktopRegion(DesktopRect(3, 17, 20, 33)), 4, &out);
    EXPECT_EQ(RectsOf(out), (std::vector<DesktopRect>{{0, 16, 32, 48}}));
    // Negative edges must round down, not towards zero: -3 goes to -16. The output is replaced, as
    // the earlier rectangle is gone.
    ScreenCapturerHelper::ExpandToGrid(DesktopRegion(DesktopRect(-3, 0, 1, 1)), 4, &out);
    EXPECT_EQ(RectsOf(out), (std::vector<DesktopRect>{{-16, 0, 16, 16}}));

    ScreenCapturerHelper helper;
    helper.InvalidateRegion(DesktopRegion(DesktopRect(0, 0, 5, 5)));
    // This 2x2 area lies inside the 5x5 one already recorded, so the union remains a single
    // rectangle.
    helper.InvalidateScreen(DesktopSize(2, 2));
    helper.TakeInvalidRegion(&out);
    EXPECT_EQ(RectsOf(out), (std::vector<DesktopRect>{{0, 0, 5, 5}}));
    // Taking hands over the collected region and empties the helper, so a second take also clears
    // what out held before.
    helper.TakeInvalidRegion(&out);
    EXPECT_TRUE(out.is_empty());

    // With a grid the region is snapped and clipped to the most recent size.
    helper.SetLogGridSize(3);
    helper.set_size_most_recent(DesktopSize(12, 12));
    // Cells of 8 turn (9,9)-(10,10) into (8,8)-(16,16), and the 12x12 size cuts that to
    // (8,8)-(12,12).
    helper.InvalidateRegion(DesktopRegion(DesktopRect(9, 9, 10, 10)));
    helper.TakeInvalidRegion(&out);
    EXPECT_EQ(RectsOf(out), (std::vector<DesktopRect>{{8, 8, 12, 12}}));
}

}  // namespace
