#pragma once
// What the kit object needs of live push: a manager made for the kit on
// request, held as the most recent one. The live-push module brings the
// production manager and its factory; the kit object installs that factory.

#include <functional>
#include <memory>

class OXKit;
class LiveMuexer;

class OXLivePushManager {
public:
    virtual ~OXLivePushManager() = default;
};

// Makes a manager for `kit`; the factory reads the kit's call manager and
// device manager (and so throws the kit's registration text before
// registration).
using OXLivePushFactory = std::function<std::shared_ptr<OXLivePushManager>(OXKit& kit)>;

// The production factory: a LiveMuexer over the kit's facade and login.
OXLivePushFactory defaultLivePushFactory();

// A new live-push manager for `kit` on every call (null without a kit);
// the kit's own getLivePushMgr keeps the latest one.
std::shared_ptr<LiveMuexer> getCorLiveMgr(OXKit* kit);
