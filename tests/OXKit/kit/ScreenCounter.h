#pragma once
// A millisecond counter on the screen, read back from decoded pictures of
// that screen: how long the screen took to reach whoever decodes them. While
// the object lives, a thread draws the steady clock's milliseconds (their low
// kBits bits) as a row of black and white cells, twice, one row under the
// other. A picture counts only when both rows agree and every cell is
// clearly black or white: one taken while the rows were being drawn, or one
// the encoder smeared, is left out rather than misread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"

namespace kitexample {

class ScreenCounter {
public:
    static constexpr int kBits = 20;
    static constexpr long long kWrap = 1LL << kBits;

    // Draws on the current X display, a screen of screenW x screenH, until
    // it is destroyed. Made after the other windows of the screen, so it
    // lies above them.
    ScreenCounter(int screenW, int screenH)
        : screenW_(screenW),
          screenH_(screenH),
          window_(x_.Window(kLeft, kTop, kBits * kCell, kHeight, kBackground, "counter")),
          thread_([this] { run(); }) {}
    ~ScreenCounter() {
        stop_ = true;
        thread_.join();
    }
    ScreenCounter(const ScreenCounter&) = delete;
    ScreenCounter& operator=(const ScreenCounter&) = delete;

    // The steady clock's ms, the clock of the counter.
    static long long nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // When the first value was drawn; -1 before.
    long long firstDrawnMs() const { return firstDrawnMs_.load(); }

    // The counter a picture of the whole screen shows (w x h bytes of luma,
    // the screen scaled to it); -1 when the picture does not count.
    long long read(const uint8_t* luma, int w, int h) const {
        long long rows[2] = {0, 0};
        for (int r = 0; r < 2; ++r) {
            for (int bit = 0; bit < kBits; ++bit) {
                const int level = cellLevel(luma, w, h, kLeft + bit * kCell, kTop + r * kRowStep);
                if (level < 0 || (level >= kBlackBelow && level <= kWhiteAbove)) return -1;
                rows[r] = rows[r] << 1 | (level > kWhiteAbove ? 1 : 0);
            }
        }
        return rows[0] == rows[1] ? rows[0] : -1;
    }
    // The moment a value read at `atMs` was drawn: the latest one at or
    // before `atMs` whose low bits it holds.
    static long long drawnAt(long long value, long long atMs) { return atMs - ((atMs - value) % kWrap + kWrap) % kWrap; }

private:
    // Cells 32 screen pixels wide stay 16 pixels wide in a push at half the
    // screen's size, wide enough to come through the encoder black or white.
    static constexpr int kCell = 32;
    static constexpr int kLeft = 64;
    static constexpr int kTop = 64;
    static constexpr int kRowStep = 2 * kCell;
    static constexpr int kHeight = kRowStep + kCell;
    static constexpr const char* kBackground = "808080";
    static constexpr auto kDrawEvery = std::chrono::milliseconds(10);
    // A cell is read over its middle half; clearly black or white below or
    // above these levels.
    static constexpr int kBlackBelow = 64;
    static constexpr int kWhiteAbove = 192;

    void run() {
        const std::string cells = "cells " + std::to_string(window_) + " 0 ";
        const std::string rest = " " + std::to_string(kCell) + " " + std::to_string(kBits) + " ";
        try {
            while (!stop_) {
                const long long now = nowMs();
                const std::string value = std::to_string(now % kWrap);
                x_.Do(cells + "0" + rest + value);
                x_.Do(cells + std::to_string(kRowStep) + rest + value);
                if (firstDrawnMs_.load() < 0) firstDrawnMs_ = now;
                std::this_thread::sleep_for(kDrawEvery);
            }
        } catch (const std::runtime_error&) {
            // The X client stopped answering: the counter stands still, and
            // the pictures that show it tell so by their growing latency.
        }
    }
    // The mean luma of the middle half of the cell whose top left is (x, y)
    // on the screen; -1 when the picture has no pixel there.
    int cellLevel(const uint8_t* luma, int w, int h, int x, int y) const {
        const auto at = [](int s, int size, int screen) { return std::clamp(s * size / screen, 0, size - 1); };
        const int x0 = at(x + kCell / 4, w, screenW_), x1 = at(x + kCell * 3 / 4, w, screenW_);
        const int y0 = at(y + kCell / 4, h, screenH_), y1 = at(y + kCell * 3 / 4, h, screenH_);
        long long sum = 0, n = 0;
        for (int j = y0; j < y1; ++j)
            for (int i = x0; i < x1; ++i, ++n)
                sum += luma[static_cast<size_t>(j) * static_cast<size_t>(w) + static_cast<size_t>(i)];
        return n == 0 ? -1 : static_cast<int>(sum / n);
    }

    const int screenW_, screenH_;
    vrltest::XTestClient x_;
    const unsigned long window_;
    std::atomic<long long> firstDrawnMs_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kitexample
