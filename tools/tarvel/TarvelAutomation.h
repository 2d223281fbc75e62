// Parameter automation for `tarvel render --automate PARAM=FILE`: the points
// of every file, set on the plug-in between the blocks they fall in.
#pragma once

#include "Tarvel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvel {

// The protocol sets a parameter between blocks, never inside one: a point
// is set before the block that holds its frame (the frame nearest its time),
// after every block before it. A block starting at frame f gets the points
// of [f, f + frames), in time order (the order of the command line and the
// file where two fall on one frame).
class AutomationPlayer {
public:
    AutomationPlayer(const std::vector<AutomationLane>& lanes, int sampleRate);

    // Finds the parameters the lanes name by title in the session's list
    // (the same class in every session, so once); throws Failure naming the
    // --automate for a title it does not find or finds twice.
    void resolve(PluginBridgeSession& session);
    // Whether points not yet set fall in [from, from + frames).
    bool due(std::int64_t from, std::int64_t frames) const;
    // Sets those points on every session, which must owe no blocks; throws
    // Failure naming the file and line of a value the plug-in refused.
    void apply(const std::vector<std::unique_ptr<PluginBridgeSession>>& sessions, std::int64_t from,
               std::int64_t frames);

private:
    struct Point {
        std::int64_t frame;
        std::size_t lane;
        const AutomationPoint* point;
    };
    const std::vector<AutomationLane>& lanes_;
    std::vector<std::uint32_t> ids_; // per lane, once resolved
    std::vector<Point> points_;      // in time order
    std::size_t next_ = 0;           // the first not yet set
};

} // namespace tarvel
