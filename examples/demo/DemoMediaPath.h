#pragma once
// The demo's media path: two facades of this process, each a local user,
// create the same call's media session over the given relays and send each
// other audio, video and data frames. Returns 0 when every kind of frame
// arrived both ways.

#include <string>
#include <utility>
#include <vector>

int runDemoMediaPath(const std::vector<std::pair<std::string, std::string>>& relays, const std::string& dataDir);
