// Feeds arbitrary "input" messages to the decoder of remote-input commands.
//
// The message is built field by field from the input (an action name, from
// the vocabulary or any text; x, y and mid, each present or not, the numbers
// any bit pattern), so every input reaches the decoder. Checks, beyond the
// sanitizers:
//   - a decoded pointer command lies on the display (0 to 1, never NaN);
//   - a scroll stays within the limit, a text within its length, a key or
//     shortcut has a name;
//   - decoding is pure: the same message decodes to the same command.
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "input/InputCommand.h"

#include <cmath>
#include <cstdint>

namespace {

const char* const kActions[] = {"move",   "click",     "rightClick", "dragStart", "dragMove",
                                "dragEnd", "scroll",   "text",       "key",       "shortcut"};

bool onDisplay(double value)
{
    return value >= 0.0 && value <= 1.0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("input"));
    const std::uint8_t action = input.byte();
    constexpr std::uint8_t kActionCount = sizeof kActions / sizeof kActions[0];
    if (action < kActionCount)
        message.text = QString::fromLatin1(kActions[action]);
    else if (action < 2 * kActionCount)
        message.text = input.text();
    if (input.flag())
        message.x = input.number();
    if (input.flag())
        message.y = input.number();
    if (input.flag())
        message.mid = QString::fromUtf8(input.rest());

    const std::optional<InputCommand> command = InputCommand::decode(message);
    fuzzCheck(InputCommand::decode(message) == command, "decoding is pure");
    if (!command)
        return 0;
    if (const auto* pointer = std::get_if<InputCommand::Pointer>(&command->value)) {
        fuzzCheck(onDisplay(pointer->x) && onDisplay(pointer->y), "a pointer command lies on the display");
    } else if (const auto* scroll = std::get_if<InputCommand::Scroll>(&command->value)) {
        fuzzCheck(std::abs(scroll->amount) <= InputCommand::kMaximumScroll, "a scroll stays within the limit");
    } else if (const auto* text = std::get_if<InputCommand::Text>(&command->value)) {
        fuzzCheck(text->characters.size() <= InputCommand::kMaximumTextUnits, "a text stays within its length");
    } else if (const auto* key = std::get_if<InputCommand::Key>(&command->value)) {
        fuzzCheck(!key->name.isEmpty(), "a key has a name");
    } else if (const auto* shortcut = std::get_if<InputCommand::Shortcut>(&command->value)) {
        fuzzCheck(!shortcut->name.isEmpty(), "a shortcut has a name");
    }
    return 0;
}
