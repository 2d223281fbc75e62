/*
 * Rewrites the listed text fields of a message, and each listed parameter's title, units and
 * display, so they hold valid UTF-8. Invalid text is replaced by replacingInvalidUTF8's result,
 * and unset optionals are skipped.
 */
#include "ReplyText.h"

#include "TarvelPluginBridge/PluginBridgeText.h"

namespace {

void makeValid(std::string& text) {
    if (!isValidUTF8(text)) text = replacingInvalidUTF8(text);
}

void makeValid(std::optional<std::string>& text) {
    if (text) makeValid(*text);
}

} // namespace

void makeRepliedTextsValid(PluginBridgeMessage& message) {
    makeValid(message.error);
    makeValid(message.path);
    makeValid(message.cid);
    makeValid(message.title);
    makeValid(message.text);
    makeValid(message.display);
    // Without a parameter list, only the message's own fields are checked.
    if (message.parameters) {
        for (PluginBridgeParameter& parameter : *message.parameters) {
            makeValid(parameter.title);
            makeValid(parameter.units);
            makeValid(parameter.display);
        }
    }
}
