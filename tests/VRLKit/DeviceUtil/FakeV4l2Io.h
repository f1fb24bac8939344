/*
 * Answers video device queries from a list of nodes in memory. A caller lists the paths and opens
 * one, and the descriptor it gets is the node's position in nodes plus an offset, which ioctl
 * turns back into the node to fill in the record asked for. Enumerations are driven with index 0,
 * 1, 2 and so on until -1 ends them, which an endless node never gives. Nodes must not be removed
 * or reordered while a descriptor is in use, and nothing here is locked.
 */
#pragma once
// Video nodes answered from fixtures: each node has its capability record
// and its formats (pixel format -> sizes -> frame intervals). A node may be
// set to answer every enumeration index with success, as a broken driver.

#include <linux/videodev2.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VRLKit/platform/linux/V4l2Io.h"

namespace vrltest {

struct FakeV4l2Node {
    struct Size {
        uint32_t width, height;
        // Intervals are seconds per frame, so {1, 30} means 30 frames a second.
        std::vector<v4l2_fract> intervals;  // discrete; empty with stepwise set
        bool stepwise = false;
        v4l2_fract fastest{1, 30}, slowest{1, 1};
    };
    std::string path;
    std::string card;  // copied into the 32-byte field, unterminated when long
    std::string busInfo;
    std::string stableId;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE;
    // Ordered by the pixel format's numeric code, so enumeration follows that order and not the
    // order of insertion.
    std::map<uint32_t, std::vector<Size>> formats;
    bool endless = false;  // every index answers
    // When false, open gives -1 though the path is still listed.
    bool opens = true;
};

class FakeV4l2Io final : public V4l2Io {
public:
    std::vector<FakeV4l2Node> nodes;
    // Only successful opens are counted, but every close is, whatever descriptor it gets; equal
    // counts mean each open was matched.
    int openCount = 0, closeCount = 0;

    std::vector<std::string> devicePaths() override {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.path);
        return out;
    }
    std::string stableIdOf(const std::string& path) override { return find(path) ? find(path)->stableId : ""; }
    int open(const std::string& path) override {
        const FakeV4l2Node* n = find(path);
        if (n == nullptr || !n->opens) return -1;
        ++openCount;
        // The third node, at position 2, gets descriptor 102.
        return static_cast<int>(n - nodes.data()) + kFdBase;
    }
    void close(int) override { ++closeCount; }

    int ioctl(int fd, unsigned long request, void* arg) override {
        // A descriptor below the offset goes negative and wraps to a huge size_t, so the one
        // bounds check below refuses it too: 99 gives -1, then the largest size_t.
        const size_t i = static_cast<size_t>(fd - kFdBase);
        if (i >= nodes.size()) return -1;
        const FakeV4l2Node& n = nodes[i];
        if (request == VIDIOC_QUERYCAP) {
            auto* cap = static_cast<v4l2_capability*>(arg);
            // Copies at most the field's size and adds no terminator. A shorter name leaves the
            // remaining bytes as the caller had them, so the caller must zero the record first.
            std::memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof cap->card));
            std::memcpy(cap->bus_info, n.busInfo.data(), std::min(n.busInfo.size(), sizeof cap->bus_info));
            // This flag tells the reader that device_caps is filled in and describes this node.
            cap->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = n.caps;
            return 0;
        }
        if (request == VIDIOC_ENUM_FMT) {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (n.endless) {
                d->pixelformat = V4L2_PIX_FMT_YUYV;
                return 0;
            }
            auto it = n.formats.begin();
            for (uint32_t k = 0; k < d->index && it != n.formats.end(); ++k) ++it;
            if (it == n.formats.end()) return -1;
            d->pixelformat = it->first;
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMESIZES) {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            if (n.endless) {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                // The width grows with the index (640, 641, 642), so no size repeats and the
                // caller needs a limit of its own to stop.
                s->discrete = {640 + s->index, 480};
                return 0;
            }
            const FakeV4l2Node::Size* sz = size(n, s->pixel_format, s->index);
            if (sz == nullptr) return -1;
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {sz->width, sz->height};
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
            auto* f = static_cast<v4l2_frmivalenum*>(arg);
            if (n.endless) {
                f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                f->discrete = {1, 30};
                return 0;
            }
            const FakeV4l2Node::Size* sz = nullptr;
            // The node must have the pixel format asked for, since at() throws otherwise. If a
            // size is listed twice, the last one is used.
            for (const auto& s : n.formats.at(f->pixel_format)) {
                if (s.width == f->width && s.height == f->height) sz = &s;
            }
            if (sz == nullptr) return -1;
            if (sz->stepwise) {
                // A continuous range is a single record, so only index 0 answers.
                if (f->index > 0) return -1;
                f->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
                // The smallest interval is the highest rate: by default 1/30 s to 1 s, or 30 down
                // to 1 frame a second.
                f->stepwise.min = sz->fastest;
                f->stepwise.max = sz->slowest;
                return 0;
            }
            // A size with no intervals that is not stepwise ends here at index 0.
            if (f->index >= sz->intervals.size()) return -1;
            f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            f->discrete = sz->intervals[f->index];
            return 0;
        }
        return -1;
    }

private:
    static constexpr int kFdBase = 100;
    const FakeV4l2Node* find(const std::string& path) const {
        for (const auto& n : nodes) {
            if (n.path == path) return &n;
        }
        return nullptr;
    }
    static const FakeV4l2Node::Size* size(const FakeV4l2Node& n, uint32_t fmt, uint32_t index) {
        auto it = n.formats.find(fmt);
        if (it == n.formats.end() || index >= it->second.size()) return nullptr;
        return &it->second[index];
    }
};

}  // namespace vrltest
