/*
 * Stores an area as horizontal rows of column spans and adds, intersects and subtracts such areas.
 * Rows are ordered and keyed by their bottom edge and do not overlap; spans in a row are sorted
 * with gaps between them. An edit splits rows at the edges it needs, changes the spans of whole
 * rows, drops rows left without spans and merges touching rows with equal spans. A row's top may
 * therefore change in place, but a new bottom needs a new key. The iterator turns rows back into
 * rectangles for the code that reads a region.
 */
#include "OXKit/ScreenRecorder/screen/DesktopRegion.h"

#include <algorithm>

#include "VRLSdwan/Utils/OXAssert.h"

namespace {

// Orderings for binary search: the first finds the first span that ends at or after a value, the
// second the first that starts there or later.
bool CompareSpanRight(const DesktopRegion::RowSpan& span, int32_t value) { return span.right < value; }
bool CompareSpanLeft(const DesktopRegion::RowSpan& span, int32_t value) { return span.left < value; }

// Used to split a row: the copy takes one part of the height, and the original is then shortened
// to the other.
std::unique_ptr<DesktopRegion::Row> CopyRowSpans(const DesktopRegion::Row& from, int32_t top, int32_t bottom) {
    auto row = std::make_unique<DesktopRegion::Row>(top, bottom);
    row->spans = from.spans;
    return row;
}

}  // namespace

DesktopRegion::DesktopRegion(const DesktopRect& rect) { AddRect(rect); }

DesktopRegion::DesktopRegion(const DesktopRect* rects, int count) { AddRects(rects, count); }

DesktopRegion::DesktopRegion(const DesktopRegion& other) { *this = other; }

// Rows are held by pointer, so each is cloned. They arrive in key order, which makes the end the
// right hint.
DesktopRegion& DesktopRegion::operator=(const DesktopRegion& other) {
    if (this == &other) return *this;
    rows_.clear();
    for (const auto& entry : other.rows_) rows_.emplace_hint(rows_.end(), entry.first, std::make_unique<Row>(*entry.second));
    return *this;
}

// Compares the stored rows, not the covered area, so it relies on merging: one area kept as two
// stacked rows with equal spans would not equal the same area kept as one.
bool DesktopRegion::Equals(const DesktopRegion& other) const {
    if (rows_.size() != other.rows_.size()) return false;
    auto a = rows_.begin();
    auto b = other.rows_.begin();
    for (; a != rows_.end(); ++a, ++b) {
        if (a->first != b->first || a->second->top != b->second->top || a->second->bottom != b->second->bottom ||
            a->second->spans != b->second->spans)
            return false;
    }
    return true;
}

// The iterator's rectangles do not overlap, so their areas can simply be summed, in 64 bits.
int64_t DesktopRegion::area() const {
    int64_t total = 0;
    for (Iterator it(*this); !it.IsAtEnd(); it.Advance())
        total += static_cast<int64_t>(it.rect().width()) * it.rect().height();
    return total;
}

void DesktopRegion::SetRect(const DesktopRect& rect) {
    Clear();
    AddRect(rect);
}

// Walks down from the top edge, one row per turn. Adding (5,5)-(15,15) to (0,0)-(10,10) splits the
// old row at 5, widens its lower part to 0-15 and adds a new row 10-15 with span 5-15, which
// leaves three rows.
void DesktopRegion::AddRect(const DesktopRect& rect) {
    if (rect.is_empty()) return;
    int32_t top = rect.top();
    // Keys are bottoms, so this is the first row that reaches below the top edge.
    auto row = rows_.upper_bound(top);
    while (top < rect.bottom()) {
        // Nothing is stored at this height: a new row fills the gap down to the next row or to the
        // end of the rectangle. It has no spans until AddSpanToRow runs below.
        if (row == rows_.end() || top < row->second->top) {
            int32_t bottom = rect.bottom();
            if (row != rows_.end() && row->second->top < bottom) bottom = row->second->top;
            row = rows_.emplace_hint(row, bottom, std::make_unique<Row>(top, bottom));
        } else if (top > row->second->top) {
            OX_ASSERT(top <= row->second->bottom);
            // The upper part becomes a new row that ends at `top`; the existing row keeps its
            // bottom and so its key.
            rows_.emplace_hint(row, top, CopyRowSpans(*row->second, row->second->top, top));
            row->second->top = top;
        }
        // The rectangle ends inside this row, so only the part above that edge may get the span.
        // The new upper row becomes the current one.
        if (rect.bottom() < row->second->bottom) {
            auto upper = CopyRowSpans(*row->second, top, rect.bottom());
            row->second->top = rect.bottom();
            row = rows_.emplace_hint(row, rect.bottom(), std::move(upper));
        }
        AddSpanToRow(row->second.get(), rect.left(), rect.right());
        top = row->second->bottom;
        MergeWithPrecedingRow(row);
        ++row;
    }
    // The first row below the rectangle was not touched, but may now have the same spans as the
    // last one that was.
    if (row != rows_.end()) MergeWithPrecedingRow(row);
}

void DesktopRegion::AddRects(const DesktopRect* rects, int count) {
    for (int i = 0; i < count; ++i) AddRect(rects[i]);
}

void DesktopRegion::AddRegion(const DesktopRegion& region) {
    if (&region == this) return;  // adding a region to itself changes nothing
    for (Iterator it(region); !it.IsAtEnd(); it.Advance()) AddRect(it.rect());
}

// Adding 10-20 to 0-10, 20-30, 40-50 selects the first two spans and replaces them with 0-30.
void DesktopRegion::AddSpanToRow(Row* row, int32_t left, int32_t right) {
    auto& spans = row->spans;
    if (spans.empty() || spans.back().right < left) {
        spans.emplace_back(left, right);
        return;
    }
    auto start = std::lower_bound(spans.begin(), spans.end(), left, CompareSpanRight);
    OX_ASSERT(start < row->spans.end());
    // The + 1 also takes in a span that starts exactly at `right`, so touching spans are joined
    // and the gaps between spans stay real.
    auto end = std::lower_bound(start, spans.end(), right + 1, CompareSpanLeft);
    // No span overlaps or touches the new one, so it goes into the gap before `start`.
    if (end == spans.begin() || start == end) {
        spans.insert(start, RowSpan(left, right));
        return;
    }
    const int32_t merged_left = std::min(left, start->left);
    const int32_t merged_right = std::max(right, (end - 1)->right);
    *start = RowSpan(merged_left, merged_right);
    spans.erase(start + 1, end);
}

// Needs an exact match of both edges; a wider span that covers this one does not count.
bool DesktopRegion::IsSpanInRow(const Row& row, const RowSpan& span) {
    auto it = std::lower_bound(row.spans.begin(), row.spans.end(), span.left, CompareSpanLeft);
    return it != row.spans.end() && it->left == span.left && it->right == span.right;
}

// The upper row is the one erased, because the lower one already has the right key. The iterator
// passed in stays valid, while one to the row above may not.
void DesktopRegion::MergeWithPrecedingRow(Rows::iterator row) {
    OX_ASSERT(row != rows_.end());
    if (row == rows_.end() || row == rows_.begin()) return;
    auto previous = row;
    --previous;
    if (previous->second->bottom == row->second->top && previous->second->spans == row->second->spans) {
        row->second->top = previous->second->top;
        rows_.erase(previous);
    }
}

void DesktopRegion::Intersect(const DesktopRegion& a, const DesktopRegion& b) {
    // The result is built in this object, so neither input may be this region; IntersectWith moves
    // its own rows out first for that reason.
    Clear();
    if (a.is_empty() || b.is_empty()) return;
    auto it_a = a.rows_.begin();
    auto it_b = b.rows_.begin();
    while (it_a != a.rows_.end() && it_b != b.rows_.end()) {
        if (it_a->second->bottom <= it_b->second->top) {
            ++it_a;
            continue;
        }
        if (it_b->second->bottom <= it_a->second->top) {
            ++it_b;
            continue;
        }
        // The height shared by both rows: 0-10 and 5-20 give the band 5-10.
        const int32_t top = std::max(it_a->second->top, it_b->second->top);
        const int32_t bottom = std::min(it_a->second->bottom, it_b->second->bottom);
        auto band = rows_.emplace_hint(rows_.end(), bottom, std::make_unique<Row>(top, bottom));
        IntersectRows(it_a->second->spans, it_b->second->spans, &band->second->spans);
        // A shared height need not mean shared columns; a row without spans must not stay, since
        // the iterator expects at least one.
        if (band->second->spans.empty())
            rows_.erase(band);
        else
            MergeWithPrecedingRow(band);
        // Moves past whichever row ended at this band, or both when they end together; the longer
        // one may still meet the next row.
        if (bottom == it_a->second->bottom) ++it_a;
        if (bottom == it_b->second->bottom) ++it_b;
    }
}

// Spans that only touch share nothing, as right is exclusive. Intersecting 0-10, 20-30 with 5-25
// gives 5-10 and 20-25. Both inputs must be non-empty.
void DesktopRegion::IntersectRows(const RowSpanSet& a, const RowSpanSet& b, RowSpanSet* out) {
    auto it1 = a.begin();
    auto it2 = b.begin();
    OX_ASSERT(it1 != a.end() && it2 != b.end());
    while (it1 != a.end() && it2 != b.end()) {
        if (it1->right <= it2->left) {
            ++it1;
            continue;
        }
        if (it2->right <= it1->left) {
            ++it2;
            continue;
        }
        const int32_t left = std::max(it1->left, it2->left);
        const int32_t right = std::min(it1->right, it2->right);
        OX_ASSERT(left < right);
        out->emplace_back(left, right);
        if (it1->right == right) ++it1;
        if (it2->right == right) ++it2;
    }
}

void DesktopRegion::IntersectWith(const DesktopRegion& region) {
    DesktopRegion old;
    Swap(&old);
    Intersect(old, region);
}

void DesktopRegion::IntersectWith(const DesktopRect& rect) { IntersectWith(DesktopRegion(rect)); }

void DesktopRegion::Subtract(const DesktopRect& rect) { Subtract(DesktopRegion(rect)); }

// `top` is the height from which work remains. Taking (2,2)-(8,8) out of (0,0)-(10,10) splits the
// row at 2 and at 8; the middle part keeps spans 0-2 and 8-10, the others stay whole.
void DesktopRegion::Subtract(const DesktopRegion& region) {
    if (region.is_empty() || is_empty()) return;
    // Handled apart because the loop below changes this region's rows while it reads the other's.
    if (&region == this) {
        Clear();
        return;
    }
    auto row_b = region.rows_.begin();
    int32_t top = row_b->second->top;
    auto row_a = rows_.upper_bound(top);
    while (row_a != rows_.end() && row_b != region.rows_.end()) {
        // This row ends before the next part to remove and keeps its spans, but the row above may
        // have been cut down to match it.
        if (row_a->second->bottom <= top) {
            MergeWithPrecedingRow(row_a);
            ++row_a;
            continue;
        }
        if (top > row_a->second->top) {
            // The part above keeps the old spans; the row before it may have
            // just been reduced to exactly those.
            auto upper = rows_.emplace_hint(row_a, top, CopyRowSpans(*row_a->second, row_a->second->top, top));
            row_a->second->top = top;
            MergeWithPrecedingRow(upper);
        } else if (top < row_a->second->top) {
            // There is nothing to remove above this row, so work moves down to its top; if the
            // subtracted row ends by then, the next one is taken and all checks start again.
            top = row_a->second->top;
            if (top >= row_b->second->bottom) {
                ++row_b;
                if (row_b != region.rows_.end()) top = row_b->second->top;
                continue;
            }
        }
        // Only the part above the subtracted row's end is cut now; the rest stays as the following
        // row and may meet the next subtracted one.
        if (row_b->second->bottom < row_a->second->bottom) {
            auto upper = CopyRowSpans(*row_a->second, top, row_b->second->bottom);
            row_a->second->top = row_b->second->bottom;
            row_a = rows_.emplace_hint(row_a, row_b->second->bottom, std::move(upper));
        }
        RowSpanSet remaining;
        SubtractRows(row_a->second->spans, row_b->second->spans, &remaining);
        row_a->second->spans.swap(remaining);
        top = row_a->second->bottom;
        if (top >= row_b->second->bottom) {
            ++row_b;
            if (row_b != region.rows_.end()) top = row_b->second->top;
        }
        // Erasing yields the next row, which the following turn or the merge after the loop
        // compares with its new neighbour.
        if (row_a->second->spans.empty()) {
            row_a = rows_.erase(row_a);
        } else {
            MergeWithPrecedingRow(row_a);
            ++row_a;
        }
    }
    if (row_a != rows_.end()) MergeWithPrecedingRow(row_a);
}

// Cuts the spans of `b` out of those of `a` in one pass, with `pos` marking where the uncut rest
// of a span begins. Taking 5-25 out of 0-10, 20-30 leaves 0-5 and 25-30.
void DesktopRegion::SubtractRows(const RowSpanSet& a, const RowSpanSet& b, RowSpanSet* out) {
    OX_ASSERT(!a.empty() && !b.empty());
    auto cursor = b.begin();
    for (const RowSpan& span : a) {
        if (cursor == b.end() || span.right < cursor->left) {
            out->push_back(span);
            continue;
        }
        int32_t pos = span.left;
        while (cursor != b.end() && cursor->left < span.right) {
            if (cursor->left > pos) out->emplace_back(pos, cursor->left);
            if (cursor->right > pos) {
                pos = cursor->right;
                // The cursor stays on this span, as it may reach into the next span of `a` too.
                if (pos >= span.right) break;
            }
            ++cursor;
        }
        if (pos < span.right) out->emplace_back(pos, span.right);
    }
}

void DesktopRegion::Translate(int32_t dx, int32_t dy) {
    Rows moved;
    for (auto& entry : rows_) {
        Row* row = entry.second.get();
        row->top += dy;
        row->bottom += dy;
        if (dx != 0) {
            for (RowSpan& span : row->spans) {
                span.left += dx;
                span.right += dx;
            }
        }
    }
    // Keys are bottoms, so a purely horizontal move leaves them valid. A vertical move rebuilds
    // the map; all keys shift equally, so the order holds and appending works.
    if (dy == 0) return;
    for (auto& entry : rows_) moved.emplace_hint(moved.end(), entry.second->bottom, std::move(entry.second));
    rows_.swap(moved);
}

// Keeps iterators into the target's rows, so the region must outlive this object and not change
// meanwhile. A previous row equal to end means there is no row above yet.
DesktopRegion::Iterator::Iterator(const DesktopRegion& target)
    : region_(target), row_(target.rows_.begin()), previous_row_(target.rows_.end()) {
    if (!IsAtEnd()) {
        OX_ASSERT(row_->second->spans.size() > 0);
        row_span_ = row_->second->spans.begin();
        UpdateCurrentRect();
    }
}

bool DesktopRegion::Iterator::IsAtEnd() const { return row_ == region_.rows_.end(); }

// Steps to the next span, going down a row when the spans run out, until it finds one that starts
// a new rectangle.
void DesktopRegion::Iterator::Advance() {
    OX_ASSERT(!IsAtEnd());
    if (IsAtEnd()) return;
    while (true) {
        ++row_span_;
        if (row_span_ == row_->second->spans.end()) {
            previous_row_ = row_;
            ++row_;
            if (row_ != region_.rows_.end()) {
                OX_ASSERT(row_->second->spans.size() > 0);
                row_span_ = row_->second->spans.begin();
            }
        }
        if (IsAtEnd()) return;
        // A span that continues the row above was already part of that
        // row's rectangle.
        if (previous_row_ != region_.rows_.end() && previous_row_->second->bottom == row_->second->top &&
            IsSpanInRow(*previous_row_->second, *row_span_))
            continue;
        break;
    }
    UpdateCurrentRect();
}

// Extends the current span down through touching rows that hold exactly the same span. With 0-10
// in row 0-5 and 0-10, 20-30 in row 5-10, the rectangles are (0,0)-(10,10) and (20,5)-(30,10).
void DesktopRegion::Iterator::UpdateCurrentRect() {
    auto bottom_row = row_;
    int32_t bottom = bottom_row->second->bottom;
    while (true) {
        auto next = bottom_row;
        ++next;
        if (next == region_.rows_.end() || next->second->top != bottom || !IsSpanInRow(*next->second, *row_span_))
            break;
        bottom_row = next;
        bottom = bottom_row->second->bottom;
    }
    rect_ = DesktopRect::MakeLTRB(row_span_->left, row_->second->top, row_span_->right, bottom);
}

// Two rectangles read as "[(0,0)-(10,10)],[(20,5)-(30,10)]"; the last comma is removed, and an
// empty region gives an empty string.
std::string region_to_string(const DesktopRegion& region) {
    std::string text;
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) text += "[" + it.rect().to_string() + "],";
    if (!text.empty()) text.pop_back();
    return text;
}
