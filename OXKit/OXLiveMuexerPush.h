#pragma once
// The live-push manager the kit hands out: the production manager behind
// the kit's narrow live-push port. The application drives the push through
// muexer() (sources, room, start and stop, its LiveCallback).

#include <memory>

#include "OXKit/OXLivePushPort.h"

class LiveMuexer;

class OXLiveMuexerPush : public OXLivePushManager {
public:
    explicit OXLiveMuexerPush(std::shared_ptr<LiveMuexer> muexer);
    std::shared_ptr<LiveMuexer> muexer() const { return muexer_; }

private:
    std::shared_ptr<LiveMuexer> muexer_;
};
