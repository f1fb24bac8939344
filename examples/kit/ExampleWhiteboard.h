#pragma once
// The example's shared whiteboard: it prints the shape of the first command
// another member draws. Commands arrive on the dispatch pool's main strand.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "VRLKit/Data/VRLAbstractWhiteboard.h"

class ExampleWhiteboard : public VRLAbstractWhiteboard {
public:
    static constexpr int32_t kId = 1;
    ExampleWhiteboard() { whiteboardId = kId; }

    void onReceiveCommand(std::shared_ptr<VRLWhiteboardCommand> command) override {
        if (!command || received.exchange(true)) return;
        // The command's object holds the application's keys beside the standard ones.
        const auto& drawn = command->jsonObject;
        const std::string shape = drawn.is_object() ? drawn.value("shape", std::string()) : std::string();
        std::printf("whiteboard command from %lld: %s\n", static_cast<long long>(command->sender), shape.c_str());
    }

    std::atomic<bool> received{false};
};
