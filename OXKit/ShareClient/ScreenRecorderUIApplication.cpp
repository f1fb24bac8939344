/*
 * Posts its answer instead of calling the completion directly; the member list is empty but not
 * null, and an empty completion is skipped.
 */
#include "OXKit/ShareClient/ScreenRecorderUIApplication.h"

#include <memory>
#include <utility>

#include "VRLSdwan/Utils/VRLDispatch.h"

void ScreenRecorderUIApplication::getDisplayedUserVideoInfo(std::vector<long long>, VideoInfoCompletion completion) {
    auto members = std::make_shared<std::vector<VRLMemberUIStruct_t>>();
    _post_to_normal_q_helper([members = std::move(members), completion = std::move(completion)] {
        if (completion) completion(members, {});
    });
}
