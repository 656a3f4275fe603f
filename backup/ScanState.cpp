/*
 * Holds the rules for how a folder's scan moves from state to state, and the words for states and
 * events. next has no lock and no side effect, so the caller stores the result and acts on the
 * change. A paused folder keeps its pause through every event but Start and Remove, even while it
 * walks to place watches.
 */
#include "backup/ScanState.h"

namespace scanstate {

ScanState next(ScanState state, ScanEvent event) {
  using S = ScanState;
  if (state == S::Removed) return S::Removed;  // nothing brings a given-up folder back
  switch (event) {
    // From Stopping this gives WaitingForSlot, which ScanControl moves on to Walking at once if
    // the thread has not finished.
    case ScanEvent::Start:
      // A running thread (Walking, or PlacingWatches resumed) takes the
      // queue; otherwise the walk waits for a slot.
      return state == S::Walking || state == S::PlacingWatches ? S::Walking : S::WaitingForSlot;
    // Also from Stopping: the thread's later WalkEnded then leaves the folder Paused rather than
    // Idle.
    case ScanEvent::Pause:
      return S::Paused;
    case ScanEvent::PauseToPlaceWatches:
      switch (state) {
        case S::WaitingForSlot:
          return S::PausedWaitingForSlot;
        case S::Walking:
          return S::PlacingWatches;
        case S::PausedWaitingForSlot:
        case S::PlacingWatches:
          return state;
        default:
          // Nothing walks now: the walk that places them comes with the next
          // start or rescan.
          return S::Paused;
      }
    case ScanEvent::PlaceWatches:
      if (state == S::Paused) return S::PausedWaitingForSlot;
      if (state == S::PausedWaitingForSlot || state == S::PlacingWatches) return state;
      // Idle becomes WaitingForSlot here, and so does Stopping, while Walking stays as it is.
      return next(state, ScanEvent::Start);
    case ScanEvent::SlotGranted:
      if (state == S::WaitingForSlot) return S::Walking;
      if (state == S::PausedWaitingForSlot) return S::PlacingWatches;
      return state;
    // A waiting folder has no thread to end and goes straight to Idle; a walking one passes
    // through Stopping until WalkEnded.
    case ScanEvent::Exit:
      switch (state) {
        case S::WaitingForSlot:
          return S::Idle;
        case S::Walking:
          return S::Stopping;
        case S::PausedWaitingForSlot:
        case S::PlacingWatches:
          return S::Paused;
        default:
          return state;
      }
    case ScanEvent::Remove:
      return S::Removed;
    case ScanEvent::WalkEnded:
      if (state == S::Walking || state == S::Stopping) return S::Idle;
      if (state == S::PlacingWatches) return S::Paused;
      return state;
  }
  return state;
}

// The text is a string literal, so callers may keep the pointer and must not free it.
const char* name(ScanState state) {
  switch (state) {
    case ScanState::Idle:
      return "idle";
    case ScanState::WaitingForSlot:
      return "waiting for a slot";
    case ScanState::Walking:
      return "walking";
    case ScanState::PausedWaitingForSlot:
      return "paused, waiting for a slot to place watches";
    case ScanState::PlacingWatches:
      return "paused, placing watches";
    case ScanState::Paused:
      return "paused";
    case ScanState::Stopping:
      return "stopping";
    case ScanState::Removed:
      return "removed";
  }
  return "?";
}

const char* name(ScanEvent event) {
  switch (event) {
    case ScanEvent::Start:
      return "start";
    case ScanEvent::Pause:
      return "pause";
    case ScanEvent::PauseToPlaceWatches:
      return "pause to place watches";
    case ScanEvent::PlaceWatches:
      return "place watches";
    case ScanEvent::SlotGranted:
      return "slot granted";
    case ScanEvent::Exit:
      return "exit";
    case ScanEvent::Remove:
      return "remove";
    case ScanEvent::WalkEnded:
      return "walk ended";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace scanstate
