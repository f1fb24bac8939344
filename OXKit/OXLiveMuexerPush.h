#pragma once
// The live-push manager the kit hands out: the production manager behind
// the kit's narrow live-push port. The application drives the push through
// muexer() (sources, room, start and stop, its LiveCallback); the contract
// of each operation is in LiveMuexer.h.
//
// An application gets it as
//   auto push = std::dynamic_pointer_cast<OXLiveMuexerPush>(kit.getLivePushMgr());
// (null before a live-push factory is installed; getLivePushMgr throws the
// kit's registration text before registration). muexer() never changes and
// is shared: it may outlive this object and the kit, but the kit's parts
// it uses are gone with the kit, so stop the push first.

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
