// A plug-in's saved settings as one value: the bytes of its audio component's
// state and those of its edit controller's, as "saveState" gives them and
// "loadState" takes them back.
//
// The file form (the one tarvel's --save-state has always written):
//
//     "TVST3STATE\n"                    11 bytes
//     component length                  unsigned 64-bit, little-endian
//     controller length                 unsigned 64-bit, little-endian
//     component bytes, controller bytes
//
// nothing before or after. A file whose lengths do not add up to its size
// exactly is damaged and is refused whole.
#pragma once

#include "TarvelPluginBridge/PluginBridgeExpected.h"
#include "TarvelPluginBridge/PluginBridgeSessionError.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct PluginBridgeState {
    std::vector<std::uint8_t> component;
    std::vector<std::uint8_t> controller;

    bool operator==(const PluginBridgeState&) const = default;

    // The file form above.
    std::vector<std::uint8_t> toBytes() const;
    // fileMalformed when the bytes are not in the file form: too short, the
    // wrong magic, or lengths that do not match the size.
    static PluginBridgeExpected<PluginBridgeState, PluginBridgeSessionError> fromBytes(
        std::span<const std::uint8_t> bytes);

    // Writes the file form to a temporary file beside `path` that takes its
    // name only once it is whole and flushed, so a failed write leaves the old
    // file (or none), never half a one. fileUnwritable when it cannot.
    std::optional<PluginBridgeSessionError> writeFile(const std::string& path) const;
    // fileUnreadable when the file cannot be read, fileMalformed as fromBytes.
    static PluginBridgeExpected<PluginBridgeState, PluginBridgeSessionError> readFile(const std::string& path);
};
