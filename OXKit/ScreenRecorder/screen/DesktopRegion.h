#pragma once
// An arbitrary set of pixels stored as horizontal bands (rows), each holding
// sorted, disjoint, non-touching spans. Rows never overlap, are keyed by their
// bottom, and two touching rows never hold the same spans (they are merged).
// A plain value: one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

class DesktopRegion {
public:
    struct RowSpan {
        RowSpan(int32_t l, int32_t r) : left(l), right(r) {}
        bool operator==(const RowSpan& o) const { return left == o.left && right == o.right; }
        bool operator!=(const RowSpan& o) const { return !(*this == o); }
        int32_t left;
        int32_t right;
    };
    using RowSpanSet = std::vector<RowSpan>;

    struct Row {
        Row(int32_t t, int32_t b) : top(t), bottom(b) {}
        int32_t top;
        int32_t bottom;
        RowSpanSet spans;
    };
    // Keyed by the row's bottom.
    using Rows = std::map<int32_t, std::unique_ptr<Row>>;

    // Yields disjoint rectangles covering the region exactly; each extends
    // down as far as its span continues unchanged.
    class Iterator {
    public:
        explicit Iterator(const DesktopRegion& target);
        bool IsAtEnd() const;
        void Advance();
        const DesktopRect& rect() const { return rect_; }

    private:
        void UpdateCurrentRect();

        const DesktopRegion& region_;
        Rows::const_iterator row_;
        Rows::const_iterator previous_row_;
        RowSpanSet::const_iterator row_span_;
        DesktopRect rect_;
    };

    DesktopRegion() = default;
    explicit DesktopRegion(const DesktopRect& rect);
    DesktopRegion(const DesktopRect* rects, int count);
    DesktopRegion(const DesktopRegion& other);
    DesktopRegion& operator=(const DesktopRegion& other);
    ~DesktopRegion() = default;

    bool is_empty() const { return rows_.empty(); }
    bool Equals(const DesktopRegion& other) const;
    // Pixel count (64-bit: a 32-bit sum overflows for large regions).
    int64_t area() const;

    void Clear() { rows_.clear(); }
    void SetRect(const DesktopRect& rect);
    void AddRect(const DesktopRect& rect);
    void AddRects(const DesktopRect* rects, int count);
    void AddRegion(const DesktopRegion& region);
    // This becomes a ∩ b (neither may be this region).
    void Intersect(const DesktopRegion& a, const DesktopRegion& b);
    void IntersectWith(const DesktopRegion& region);
    void IntersectWith(const DesktopRect& rect);
    void Subtract(const DesktopRegion& region);
    void Subtract(const DesktopRect& rect);
    void Translate(int32_t dx, int32_t dy);
    void Swap(DesktopRegion* other) { rows_.swap(other->rows_); }

    // The rows, for inspection (tests and diagnostics).
    const Rows& rows() const { return rows_; }

private:
    static void AddSpanToRow(Row* row, int32_t left, int32_t right);
    static bool IsSpanInRow(const Row& row, const RowSpan& span);
    static void IntersectRows(const RowSpanSet& a, const RowSpanSet& b, RowSpanSet* out);
    static void SubtractRows(const RowSpanSet& a, const RowSpanSet& b, RowSpanSet* out);
    void MergeWithPrecedingRow(Rows::iterator row);

    Rows rows_;
};

// Each rectangle as "[" + its text + "]," with the last character removed.
std::string region_to_string(const DesktopRegion& region);
