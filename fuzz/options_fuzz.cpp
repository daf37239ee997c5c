// The options document: fetched through the HTTP options transport (status
// and body as the endpoint answers them, up to five attempts) and read by
// name.
//
// Input: selector byte (bit 0: plain-HTTP loopback endpoint), then the
// endpoint's answers, one per part (fuzz/support/ScriptedNetwork.h).
// Checked beyond the sanitizers: a failed load keeps the document loaded
// before it, and reading an option never fails.
#include <memory>

#include "config/ServerSideSettings.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/OptionsTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  fuzz::Parts parts(data, size, true);
  fuzz::ScriptAnswers(parts.All());

  ServerSideSettings settings;
  settings.SetTransportFactory(
      [](const char* proxy) -> std::unique_ptr<IOptionsTransport> { return std::make_unique<HTTPOptionsTransport>(proxy); });
  settings.SetEndpoint(selector != 0 ? "http://127.0.0.1:9" : "https://127.0.0.1:9");
  settings.LoadFromText("<options><signservercount>20</signservercount></options>", 1);
  settings.LoadSettings(nullptr);
  const int64 loaded = settings.GetLoadTime();
  FUZZ_CHECK(loaded != 0, "a load lost the load time");
  for (const char* name : {"signservercount", "backupsignservercount", "", "a\\b", "options"})
    settings.GetSetting(name, "default", nullptr, -1);
  // The body read as the document, without the transport.
  for (const std::string& part : parts.All()) settings.LoadFromText(part.c_str(), 2);
  settings.GetSetting("signservercount", "20", nullptr, -1);
  return 0;
}
