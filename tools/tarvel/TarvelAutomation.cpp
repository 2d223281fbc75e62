// --automate files: lines of "seconds value", read up front, and their
// points set on the plug-in between blocks as the render reaches them.
#include "TarvelAutomation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace tarvel {
namespace {

// The whitespace set used both to trim a line and to split a point's time from its value, so a tab
// separates the two as a space does.
constexpr const char* kSpaces = " \t\r\f\v";

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kSpaces);
    if (first == std::string::npos) return {};
    // For "  0.5 x " first is 2 and the last non-space is at 6, so substr(2, 5) gives "0.5 x"; a
    // line of only whitespace gives an empty string.
    return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// A whole text as a finite decimal number, or nothing (hexadecimal, "inf"
// and "nan" are no numbers here).
std::optional<double> plainNumber(const std::string& text) {
    // strtod accepts hexadecimal, infinity and NaN spellings, and each of those contains one of
    // these letters, so screening for them first leaves only decimal forms.
    if (text.empty() || text.find_first_of("xXpPnN") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    // errno is reset so that an ERANGE seen afterwards comes from this call; out-of-range text
    // such as "1e999" is then refused.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // A stopping point short of the end means trailing text, as in "1.5s", so the whole text was
    // not one number.
    if (*end != '\0' || errno != 0 || !std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace

AutomationLane readAutomation(const std::string& spec) {
    // The first '=' splits the spec, so the file path may itself contain '=' but the key may not.
    const std::size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
        throw UsageError("--automate needs ID=FILE or TITLE=FILE");
    AutomationLane lane;
    lane.given = spec;
    const std::string key = spec.substr(0, eq);
    lane.file = spec.substr(eq + 1);
    // A key of only digits is an id; anything else, even "12a", is taken as a title.
    if (key.find_first_not_of("0123456789") == std::string::npos) {
        // The length test comes first because strtoull saturates on very long digit strings;
        // "4294967296" passes it at 10 digits but exceeds 0xFFFFFFFF.
        if (key.size() > 10 || std::strtoull(key.c_str(), nullptr, 10) > 0xFFFFFFFFull)
            throw UsageError("--automate's id must fit 32 bits");
        lane.id = static_cast<std::uint32_t>(std::strtoull(key.c_str(), nullptr, 10));
    } else {
        lane.title = key;
    }

    std::ifstream in(lane.file);
    if (!in) throw Failure("could not read the automation file " + lane.file);
    std::string text;
    // Skipped blank and '#' lines are counted too, so a reported line number matches the file.
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::string line = trimmed(text);
        if (line.empty() || line[0] == '#') continue;
        auto bad = [&](const std::string& what) {
            return Failure(lane.file + " line " + std::to_string(number) + ": " + what);
        };
        const std::size_t gap = line.find_first_of(kSpaces);
        if (gap == std::string::npos) throw bad("needs a time in seconds and a value, not \"" + line + "\"");
        // The time is the text before the first whitespace; the value is the trimmed rest and may
        // contain spaces.
        const std::string time = line.substr(0, gap), value = trimmed(line.substr(gap));
        AutomationPoint point;
        point.line = number;
        const std::optional<double> seconds = plainNumber(time);
        if (!seconds || *seconds < 0) throw bad("the time must be a number of seconds, 0 or more, not \"" + time + "\"");
        point.seconds = *seconds;
        // As for --param: after an id a bare number is the normalized value;
        // anything else is the plug-in's own text for it.
        if (const std::optional<double> normalized = lane.id ? plainNumber(value) : std::nullopt) {
            if (*normalized < 0 || *normalized > 1)
                throw bad("a bare number after an id is normalized, 0 to 1, not " + value);
            point.normalized = normalized;
        } else {
            point.text = value;
        }
        lane.points.push_back(std::move(point));
    }
    // bad() tells a read error apart from an ordinary end of file, which also ends the loop.
    if (in.bad()) throw Failure("could not read the automation file " + lane.file);
    if (lane.points.empty()) throw Failure("the automation file " + lane.file + " holds no points");
    return lane;
}

// lanes_ is a reference and each Point points into a lane's points, so the lanes must outlive the
// player unchanged.
AutomationPlayer::AutomationPlayer(const std::vector<AutomationLane>& lanes, int sampleRate) : lanes_(lanes) {
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        for (const AutomationPoint& p : lanes[l].points) {
            // Within what an hour's render reaches many times over; beyond
            // it a point is never due, and llround would overflow.
            const double frame = std::min(p.seconds * sampleRate, 1e15);
            points_.push_back({static_cast<std::int64_t>(std::llround(frame)), l, &p});
        }
    }
    // The sort is stable, so points on one frame keep lane order, then file order.
    std::stable_sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) { return a.frame < b.frame; });
}

void AutomationPlayer::resolve(PluginBridgeSession& session) {
    std::optional<std::vector<PluginBridgeParameter>> list; // asked for once, when a title needs it
    // ids_ is rebuilt on each call and indexed like lanes_.
    ids_.clear();
    for (const AutomationLane& lane : lanes_) {
        if (lane.id) {
            ids_.push_back(*lane.id);
            continue;
        }
        if (!list) list = checked(session, session.parameters());
        auto found = PluginBridgeSession::findParameter(*list, lane.title);
        if (!found) throw Failure("--automate " + lane.given + ": " + describe(found.error()));
        ids_.push_back(found->id);
    }
}

bool AutomationPlayer::due(std::int64_t from, std::int64_t frames) const {
    // The range is half-open: with from 0 and frames 512, frame 511 is due and frame 512 is not.
    return next_ < points_.size() && points_[next_].frame < from + frames;
}

void AutomationPlayer::apply(const std::vector<std::unique_ptr<PluginBridgeSession>>& sessions, std::int64_t from,
                             std::int64_t frames) {
    // next_ only advances, so each point is set once; a point that an earlier call passed over is
    // still set here, because its frame is below from + frames.
    for (; next_ < points_.size() && points_[next_].frame < from + frames; ++next_) {
        const Point& at = points_[next_];
        const AutomationLane& lane = lanes_[at.lane];
        for (const auto& session : sessions) {
            auto set = at.point->normalized ? session->setParameter(ids_[at.lane], *at.point->normalized)
                                            : session->setParameterText(ids_[at.lane], at.point->text);
            if (!set) {
                check(*session, std::nullopt);
                throw Failure("--automate " + lane.given + ": " + lane.file + " line " +
                              std::to_string(at.point->line) + ": " + describe(set.error()));
            }
        }
    }
}

} // namespace tarvel
