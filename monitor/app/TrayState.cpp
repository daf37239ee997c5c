/*
 * Maps a state number to a tray image and tooltip, remembering the last state so that a repeat
 * reports nothing to redraw.
 */
#include "monitor/app/TrayState.h"

bool TrayStateTracker::Next(int state, TrayLook& look) {
  if (state == state_ && state != 3) return false;
  switch (state) {
    case 2:
      look = {TrayImage::kError, "Orvane Monitor (error pending)"};
      break;
    case 3:
      // From -1 the steps give 0, 1, 0; other states leave frame_ alone.
      frame_ = (frame_ + 1) % 2;
      look = {frame_ == 0 ? TrayImage::kActive0 : TrayImage::kActive1, "Orvane Monitor (active)"};
      break;
    case 4:
      look = {TrayImage::kOffline, "Orvane Monitor (offline)"};
      break;
    case 5:
      look = {TrayImage::kConnecting, "Orvane Monitor (connecting)"};
      break;
    default:
      look = {TrayImage::kNormal, "Orvane Monitor"};
      break;
  }
  state_ = state;
  return true;
}
