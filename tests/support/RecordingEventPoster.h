#pragma once

#include "platform/EventPoster.h"

#include <functional>
#include <vector>

// Records every event it is asked to post; cannotMake, when set, decides
// which events this system cannot make (a batch with one of them posts none).
class RecordingEventPoster final : public EventPoster {
public:
    bool post(const std::vector<InputEvent>& events) override
    {
        for (const InputEvent& event : events) {
            if (cannotMake && cannotMake(event))
                return false;
        }
        posted.insert(posted.end(), events.begin(), events.end());
        return true;
    }

    void forgetPartialInput() override { ++forgotten; }

    std::vector<InputEvent> posted;
    int forgotten = 0;
    std::function<bool(const InputEvent&)> cannotMake;
};
