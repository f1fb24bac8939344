/*
 * Moves the by-value pointer into the member, sparing a second reference-count change.
 */
#include "OXKit/OXLiveMuexerPush.h"

#include <utility>

#include "OXKit/LiveBroadcast/LiveMuexer.h"

OXLiveMuexerPush::OXLiveMuexerPush(std::shared_ptr<LiveMuexer> muexer) : muexer_(std::move(muexer)) {}
