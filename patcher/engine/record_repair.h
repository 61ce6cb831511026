// Repair: the index (and the data file's loose ends) rebuilt from a scan of
// the data file, after an unclean stop, a damaged tree or on request.
// Internal to patcher/engine; called with the engine's mutex held and, unless
// `exclusive`, under the pair's writer lock.
#pragma once

#include <cstdint>

#include "patcher/engine/record_engine_state.h"

namespace qx::engine::detail {

// Where a repair reports its progress (RebuildFileSet's callback).
struct Progress {
  RebuildCallbackProc callback = nullptr;
  long step = 0;
  void Event(long count, int event, const char* text) const {
    if (callback) callback(count, event, text);
  }
  void Count(uint64_t count, int event) const {
    if (callback && step > 0 && count % static_cast<uint64_t>(step) == 0) callback(static_cast<long>(count), event, nullptr);
  }
};

// Rebuilds `index` from `data`. Keeps the newest copy of each key and frees the
// others on disk, turns damaged regions into free slots, drops a torn or free
// tail, and joins neighbouring free slots. `exclusive`: no other process has the
// pair open, so the files may shrink. The change sequence stays odd throughout.
int Repair(DataFile& data, IndexFile& index, const KeyShape& shape, bool exclusive, const Progress& progress,
           int* lowLevelError);

}  // namespace qx::engine::detail
