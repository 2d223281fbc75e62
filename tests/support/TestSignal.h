// A deterministic test signal, planar: a sine per channel (220 Hz times the
// channel's number) with a little noise, so that no two channels are the same
// and no block is silence. `start` is the first frame's index, so that the
// blocks of one stream join up.
#pragma once

#include <vector>

namespace tv3test {

std::vector<std::vector<float>> testSignal(int channels, int frames, long start = 0);

} // namespace tv3test
