// Every position Imgforge stores in the new image is a little-endian word.
#pragma once

#include <cstdint>

namespace imgforge {

inline constexpr std::int64_t kWordLimit = 0xFFFF;

// True when a block beginning at `position` of the new image can be stored as a word. The
// whole position counts: by its low 32 bits alone, a block past 4 GiB would pass for one near
// the start, and the word stored would point there.
inline bool beginsWithinWordRange(std::int64_t position) {
    return position >= 0 && position <= kWordLimit;
}

} // namespace imgforge
