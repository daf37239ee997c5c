// The selection dialog's events as the monitor reads them from the
// "events" value of a "backupsel.Think" answer and replays them on its view.
//
// Input: the value's content (a run of "event" elements). It is replayed on
// a service-side pair of views, the local copy first and an event writer
// second, as the controller drives them. Checked beyond the sanitizers: the
// replay fails only as documented (10, 87, 105, 115, and 89 where the copy
// refuses a node), and the events written for what was replayed read back
// whole and write the same text again.
#include <string>

#include "backup/selection/DualBackupSelectionView.h"
#include "backup/selection/LocalSelectionView.h"
#include "backup/selection/RemoteSelectionView.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Replays the events of text on a fresh pair of views and returns what the
// writer queued. A text that does not parse gives "". refused tells whether
// the replay stopped early.
CStr ReplayAndWrite(const CStr& text, bool& refused) {
  refused = false;
  TXMLDocument document;
  CStr wrapped("<value>");
  wrapped.AppendCStr(text);
  wrapped += "</value>";
  if (document.Parse(wrapped, false) != 1 || document.GetRoot() == nullptr) return CStr();
  LocalSelectionView local;
  RemoteSelectionView remote;
  DualBackupSelectionView dual(&local, &remote);
  try {
    RemoteSelectionView::ReplayEvents(document.GetRoot(), dual);
  } catch (const OVException& e) {
    FUZZ_CHECK(e.code == xXMLParseFailed || e.code == xNotSupported || e.code == xKeyNotFound ||
                   e.code == xValueTypeMismatch || e.code == xAssertFailed,
               "unexpected failure %d %s", e.code, static_cast<const char*>(e.errorDetails));
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
    refused = true;
  }
  return remote.DequeueEvents(1 << 30);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CStr input = fuzz::BytesToCStr(std::string(reinterpret_cast<const char*>(data), size));
  bool refused = false;
  const CStr written = ReplayAndWrite(input, refused);
  if (written.IsEmpty()) return 0;
  const CStr again = ReplayAndWrite(written, refused);
  FUZZ_CHECK(!refused, "events we wrote were refused: %s", static_cast<const char*>(written));
  FUZZ_CHECK(again.EqualsCStr(written), "events changed when read again:\n%s\n%s", static_cast<const char*>(written),
             static_cast<const char*>(again));
  return 0;
}
