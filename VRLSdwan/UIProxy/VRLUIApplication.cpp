/*
 * Answers each query with fixed defaults by posting a closure that owns the completion and its
 * results, so nothing refers to the caller's stack when it runs later. A query with an empty
 * completion posts nothing.
 */
#include "VRLSdwan/UIProxy/VRLUIApplication.h"

#include "VRLSdwan/Utils/VRLDispatch.h"

void VRLUIApplication::getUISize(SizeCompletion completion) {
    if (!completion) return;
    _post_to_normal_q_helper([completion = std::move(completion)] { completion(kDefaultWidth, kDefaultHeight); });
}

void VRLUIApplication::isBackground(BackgroundCompletion completion) {
    if (!completion) return;
    _post_to_normal_q_helper([completion = std::move(completion)] { completion(false); });
}

void VRLUIApplication::getDisplayedUserVideoInfo(std::vector<long long> userIds, VideoInfoCompletion completion) {
    if (!completion) return;
    auto shown = std::make_shared<std::vector<VRLMemberUIStruct_t>>();
    std::vector<long long> further;
    uint16_t x = 0;
    // The bound is inclusive to let index 6 through to the further list. Empty input still gets an
    // answer, with an empty, non-null list.
    for (size_t i = 0; i < userIds.size() && i <= kDisplayedMembers; ++i) {
        if (i < kDisplayedMembers) {
            VRLMemberUIStruct_t m;
            m.uid = userIds[i];
            m.x = x;
            m.width = kMemberWidth;
            m.height = kMemberHeight;
            shown->push_back(m);
        } else {
            further.push_back(userIds[i]);
        }
        // Shown members get x = 0, 540, up to 2700.
        x = static_cast<uint16_t>(x + kMemberStepX);
    }
    _post_to_normal_q_helper([completion = std::move(completion), shown = std::move(shown),
                              further = std::move(further)] { completion(shown, further); });
}
