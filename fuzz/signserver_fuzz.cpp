// The remote request signer against whatever the sign servers answer, and
// the host choice it makes from the options document.
//
// Input: selector byte (the random draw of the host choice), the options
// document NUL the sign servers' answers, one per part
// (fuzz/support/ScriptedNetwork.h). Checked beyond the sanitizers: a
// signature handed back always fits its buffer, ended by a NUL.
#include <cstring>
#include <string>
#include <vector>

#include "config/ServerSideSettings.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/RemoteRequestSigner.h"

namespace {

uint32 g_draw = 0;
uint32 Draw() { return g_draw; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_draw = fuzz::TakeSelector(data, size, 256) * 2654435761u;
  fuzz::Parts parts(data, size, true);
  const std::string options = parts.Next();
  std::vector<std::string> answers(parts.All().begin() + 1, parts.All().end());
  fuzz::ScriptAnswers(answers);
  static const bool configured = [] {
    // Hosts under ".localhost" resolve to this machine alone.
    RemoteRequestSigner::SetSignServerSuffix(".signserver.localhost");
    RemoteRequestSigner::SetBackupSignServerSuffix("-backup.signserver.localhost");
    return true;
  }();
  (void)configured;
  // The document as the process would have loaded it, fresh for each input.
  ServerSideSettings::Get().LoadFromText(options.c_str(), GetCurrentUnixTime());

  RemoteRequestSigner signer;
  signer.SetRandomFunction(Draw);
  signer.SetLoginTicket("ticket with &=+ characters");
  signer.GetPrimaryHost();
  signer.GetBackupHost();
  try {
    char signature[S3RequestSigner::kSignatureSize];
    std::memset(signature, 'x', sizeof signature);
    signer.SignRequest(7, "AKIAFUZZ", "GET\n\n\nSun, 10 Mar 2024 12:00:00 GMT\n/disk/folder/name.txt", "/disk/?prefix=",
                       signature);
    FUZZ_CHECK(std::memchr(signature, 0, sizeof signature) != nullptr, "a signature without its end");
  } catch (OVException& e) {
    fuzz::Note("signing failed: %s", static_cast<const char*>(e.GetChainText()));
  }
  // Below the count that wakes the report thread, so that every report goes
  // out on this thread, in the script's order.
  signer.ReportBandwidth(7, 2, 30000);
  signer.ReportBandwidth(8, 11, 5);
  signer.FlushBandwidthReport();
  try {
    signer.ReloadBucketList();
  } catch (OVException& e) {
    fuzz::Note("reload failed: %s", static_cast<const char*>(e.GetChainText()));
  }
  return 0;
}
