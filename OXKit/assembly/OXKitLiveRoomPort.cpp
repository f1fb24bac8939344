/*
 * Answers the live-room client from the transport facade, locking the weak link anew on each call
 * so that the answer follows the current login. When the facade or its login manager is missing,
 * callers get a null API, a default account or a refresh that does nothing.
 */
#include "OXKit/assembly/OXKitLiveRoomPort.h"

#include <utility>

#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"

OXKitLiveRoomPort::OXKitLiveRoomPort(std::weak_ptr<VRLCallManagerProtocol> callManager, std::weak_ptr<VRLSdwan> facade)
    : callManager_(std::move(callManager)), facade_(std::move(facade)) {}

bool OXKitLiveRoomPort::kitRegistered() {
    const auto facade = facade_.lock();
    return !callManager_.expired() && facade && !facade->appID().empty();
}

std::shared_ptr<VRLHttpApi> OXKitLiveRoomPort::httpApi() {
    const auto facade = facade_.lock();
    // The API is held back until a login manager exists, even if the facade already has one to
    // give.
    return facade && facade->loginManager ? facade->httpApi : nullptr;
}

VRLAccount OXKitLiveRoomPort::activeAccount() {
    const auto facade = facade_.lock();
    return facade && facade->loginManager ? facade->loginManager->activeAccount() : VRLAccount();
}

void OXKitLiveRoomPort::refreshToken() {
    const auto facade = facade_.lock();
    if (facade && facade->loginManager) facade->loginManager->refreshToken();
}
