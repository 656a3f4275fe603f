// ScanState: where a folder's full scan stands, as one value, and how it
// moves. ScanControl keeps it under the folder's scan lock and acts on
// each move (queues for a slot, starts or ends the thread, stops or allows
// its requests); this header only says which moves there are.
//
//   Idle                 no walk wanted and none running.
//   WaitingForSlot       a walk is wanted; the folder waits in the slot queue.
//   Walking              the scan's thread walks and submits.
//   PausedWaitingForSlot paused, but its tree is not all watched yet: waits
//                        for a slot to walk it, placing watches only.
//   PlacingWatches       paused; the thread walks on to place the watches it
//                        lacks, submitting nothing but what changed since the
//                        pause (as changes).
//   Paused               paused; no walk until the next start.
//   Stopping             asked to end (exitTraversalThread): the thread ends
//                        at its next look, and leaves the folder idle.
//   Removed              given up (the folder is removed, or logged out):
//                        nothing starts again. (Not the status's "gone",
//                        which is a folder whose directory is missing.)
//
// A thread takes work only in Walking and PlacingWatches; it looks at the
// state (under the folder's lock) before each directory it takes from the
// queue, and the walk looks at it before each directory it lists. A state
// that waits for a slot goes on to the working state when the slot comes, or
// at once when the folder's thread is still running: that thread has one.
#pragma once

#include <cstdint>

enum class ScanState : std::uint8_t {
  Idle,
  WaitingForSlot,
  Walking,
  PausedWaitingForSlot,
  PlacingWatches,
  Paused,
  Stopping,
  Removed,
};

enum class ScanEvent : std::uint8_t {
  Start,                // a walk is wanted (traversalDir, a start): ends a pause
  Pause,                // pauseTraversal, every directory watched
  PauseToPlaceWatches,  // pauseTraversal while directories still lack a watch
  PlaceWatches,         // rescan of a paused folder: its tree must be watched again
  SlotGranted,          // a scan slot (or the running thread) is there for the walk
  Exit,                 // exitTraversalThread
  Remove,               // requestStopAll: the folder is removed or logged out
  WalkEnded,            // the thread found nothing more to take, or was told to end
};

namespace scanstate {

// The state after `event` in `state`. Every pair has an answer: an event
// that means nothing in a state leaves it as it is.
ScanState next(ScanState state, ScanEvent event);

// A thread may take work: Walking or PlacingWatches.
constexpr bool working(ScanState state) { return state == ScanState::Walking || state == ScanState::PlacingWatches; }
// The folder waits for a slot.
constexpr bool waitingForSlot(ScanState state) {
  return state == ScanState::WaitingForSlot || state == ScanState::PausedWaitingForSlot;
}
// The folder is paused (also while it places watches).
constexpr bool paused(ScanState state) {
  return state == ScanState::Paused || state == ScanState::PausedWaitingForSlot || state == ScanState::PlacingWatches;
}
// A walk that does (or does not) place watches goes on in this state.
constexpr bool walkGoesOn(ScanState state, bool placesWatches) {
  return state == ScanState::Walking || (placesWatches && state == ScanState::PlacingWatches);
}

const char* name(ScanState state);
const char* name(ScanEvent event);

}  // namespace scanstate
