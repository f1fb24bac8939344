#pragma once
// How the application presents a call, as the transport side asks it: the
// size of its user interface, whether it runs in the background, and where it
// shows which members' videos. Every answer comes asynchronously on the
// dispatch pool's SharedQ, never inside the query call. The base class gives
// fixed defaults; an application or a second participant derives its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One member's video in the application's user interface.
struct VRLMemberUIStruct_t {
    int64_t uid = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

class VRLUIApplication {
public:
    using SizeCompletion = std::function<void(int, int)>;
    using BackgroundCompletion = std::function<void(bool)>;
    using VideoInfoCompletion =
        std::function<void(std::shared_ptr<std::vector<VRLMemberUIStruct_t>>, std::vector<long long>)>;

    // Defaults of the base class.
    static constexpr int kDefaultWidth = 1080;
    static constexpr int kDefaultHeight = 720;
    static constexpr size_t kDisplayedMembers = 6;
    static constexpr uint16_t kMemberStepX = 540;
    static constexpr uint16_t kMemberWidth = 320;
    static constexpr uint16_t kMemberHeight = 240;

    VRLUIApplication() = default;
    virtual ~VRLUIApplication() = default;

    // Answers (1080, 720).
    virtual void getUISize(SizeCompletion completion);
    // Answers false.
    virtual void isBackground(BackgroundCompletion completion);
    // Answers a description (x = 540 * position, y = 0, 320 x 240) for each
    // of the first six ids, and the seventh id as the only further id; later
    // ids appear in neither list.
    virtual void getDisplayedUserVideoInfo(std::vector<long long> userIds, VideoInfoCompletion completion);

    void createSelf() {}
    void destroySelf() {}
};
