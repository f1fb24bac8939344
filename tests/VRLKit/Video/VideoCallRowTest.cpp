// The video bench's table row (its kit side is this folder's video_call_kit):
// a CPU figure is marked where it does not compare with the side it is set
// against, and the kit's rows say what machine CPU it read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/video_call_vs_gst/KitRateLine.h"
#include "bench/video_call_vs_gst/VideoCallRow.h"

namespace {

// The cells between the row's bars.
std::vector<std::string> rowCells(const std::string& row) {
    // A bar closes one cell and opens the next, so "| a | b |" gives "a" and "b". Text before the
    // first bar and after the last is dropped, which makes column indexes start at 0.
    std::vector<std::string> cells;
    size_t at = row.find('|');
    while (at != std::string::npos) {
        const size_t next = row.find('|', at + 1);
        if (next == std::string::npos) break;
        std::string c = row.substr(at + 1, next - at - 1);
        // At most one space goes from either side, so wider padding stays in the cell and shows up
        // in a comparison.
        if (!c.empty() && c.front() == ' ') c.erase(0, 1);
        // Emptiness is tested again because a cell of a single space has just become empty, and
        // back() on an empty string is undefined.
        if (!c.empty() && c.back() == ' ') c.pop_back();
        cells.push_back(c);
        at = next;
    }
    return cells;
}

// Columns of tableHead() this file reads.
constexpr size_t kMachineColumn = 6;
// These must move together with the columns of tableHead(). The tests compare the number of cells
// with the head but not the column titles.
constexpr size_t kCpuPerSecondColumn = 10;
constexpr size_t kCpuPerFrameColumn = 11;

// A 17 s window (seconds 20-37 of a 40 s call at 15 fps), every frame
// counted shown.
struct RowFixture {
    // Left at its defaults except where a test sets machineCpu. The window length and so all
    // expected figures below depend on those defaults.
    videobench::CallSettings settings;
    videobench::CallFigures figures;

    // The CPU arguments are totals in milliseconds over the whole window, not rates.
    RowFixture(double fedFps, long senderCpuMs, long receiverCpuMs) {
        figures.label = "kit, no layout";
        // Adding 0.5 before the cast rounds to the nearest frame: 3.0 * 17 + 0.5 = 51.5 gives 51,
        // and 15 fps gives 255. This count is the only trace of fedFps that the fixture leaves in
        // the figures.
        figures.counted = static_cast<int>(fedFps * settings.windowS() + 0.5);
        figures.shown = figures.counted;
        figures.latencyMedianMs = 2339;
        figures.latencyP90Ms = 2340;
        figures.sizes = "640x360:" + std::to_string(figures.counted);
        figures.senderCpuMs = senderCpuMs;
        figures.receiverCpuMs = receiverCpuMs;
        figures.cpuWindowS = settings.windowS();
    }
    std::vector<std::string> row(const videobench::Counterpart& other) const {
        return rowCells(videobench::tableRow("640x360", "0", settings, figures, other));
    }
};

TEST(VideoCallRow, TheCpuCellSaysWhenTheFedRateOrThePictureDiffers) {
    struct Case {
        const char* name;
        double kitFed;
        long senderCpuMs;
        long receiverCpuMs;
        videobench::Counterpart other;
        const char* perSecond;
        const char* perFrame;
    };
    // With 51 frames in 17 s, 459 ms is 27 per second and 9.0 per frame, and 301 ms is 17.7,
    // printed 18, and 5.9. With 255 frames, 1352 ms is 79.5, printed 80, and 5.3. Rates are
    // compared as printed with one decimal, so 14.96 equals 15.0, and a counterpart rate of 0 with
    // no note adds no mark.
    const Case cases[] = {
        {"kit at 3 beside GStreamer at 15", 3.0, 459, 301, {15.0, ""}, "27 / 18",
         "9.0 / 5.9, not like for like: fed 3.0 fps against 15.0"},
        {"both at 15", 15.0, 1352, 740, {15.0, ""}, "80 / 44", "5.3 / 2.9"},
        {"a rate that prints the same is the same", 15.0, 1352, 740, {14.96, ""}, "80 / 44", "5.3 / 2.9"},
        {"kit at 3 sending a smaller picture", 3.0, 459, 301, {15.0, "sent 320x180"}, "27 / 18",
         "9.0 / 5.9, not like for like: fed 3.0 fps against 15.0; sent 320x180"},
        {"only the picture differs", 15.0, 1352, 740, {15.0, "the kit sent 320x180"}, "80 / 44",
         "5.3 / 2.9, not like for like: the kit sent 320x180"},
        {"nothing to set it against", 3.0, 459, 301, {0, ""}, "27 / 18", "9.0 / 5.9"},
    };
    const std::string head = videobench::tableHead();
    // Only the first line of the head holds the titles, so the text is cut at the newline before
    // its cells are counted.
    const size_t columns = rowCells(head.substr(0, head.find('\n'))).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cells = RowFixture(c.kitFed, c.senderCpuMs, c.receiverCpuMs).row(c.other);
        // This has to stop the test on a short row, as the lines below index columns 10 and 11
        // directly.
        ASSERT_EQ(cells.size(), columns) << "the row fills every column of the head";
        EXPECT_EQ(cells[kCpuPerSecondColumn], c.perSecond);
        EXPECT_EQ(cells[kCpuPerFrameColumn], c.perFrame);
    }
}

// Under half the frames shown the per-frame figure means nothing, but the
// row still says it was fed another rate: the per-second column compares
// no better.
TEST(VideoCallRow, AFewFramesShownStillCarryTheFedRateMark) {
    RowFixture f(3.0, 459, 301);
    // 51 / 4 is 12 in integer division, well under half of the 51 counted.
    f.figures.shown = f.figures.counted / 4;
    const auto cells = f.row({15.0, ""});
    EXPECT_EQ(cells[kCpuPerSecondColumn], "27 / 18");
    EXPECT_EQ(cells[kCpuPerFrameColumn],
              "not meaningful (under half the frames shown), not like for like: fed 3.0 fps against 15.0");
}

TEST(VideoCallRow, TheKitsRowsSayWhatMachineCpuTheKitReadAndItsLevel) {
    struct Case {
        const char* name;
        double imposed;
        std::vector<std::string> lines;
        const char* machine;
    };
    // The last two numbers of a line are the machine's CPU and the level. 56.4, 61.2 and 58.0 give
    // the range 56-61, a range whose ends are equal prints as one number, and 3.5 prints as 4. A
    // line without these two fields still reads but leaves the cell at "-".
    const Case cases[] = {
        {"a measured machine", 0,
         {"KIT-RATE 21000 300 101 600 12 56.4 5", "KIT-RATE 22000 300 101 600 10 61.2 6",
          "KIT-RATE 23000 300 101 600 10 58.0 6"},
         "56-61 (level 5-6)"},
        {"an imposed one", 97, {"KIT-RATE 21000 300 98 600 3 97.000000 10", "kit B: KIT-RATE 22000 300 98 600 3 97 10"},
         "97 imposed (level 10)"},
        {"a quiet machine at level 0", 0, {"KIT-RATE 21000 300 101 600 15 3.5 0"}, "4 (level 0)"},
        {"a kit that does not say", 0, {"KIT-RATE 21000 300 101 600 15"}, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowFixture f(15.0, 1352, 740);
        // A value of 0 stands for a machine whose load was measured; 97 adds the word "imposed" to
        // the cell.
        f.settings.machineCpu = c.imposed;
        for (const auto& l : c.lines) {
            videobench::KitRateLine r;
            ASSERT_TRUE(r.read(l)) << l;
            // Called once for each line, so the lowest and highest values build up in the figures
            // over the whole case.
            videobench::widenRanges(r, f.figures);
        }
        EXPECT_EQ(f.row({})[kMachineColumn], c.machine);
    }
}

}  // namespace
