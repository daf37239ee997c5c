// The clients of the account web services against whatever the service
// answers: the login (ticket, account and sub-account keys, which then
// sign and verify), online-disk lists and creation, the Amazon S3 accounts
// and the share links.
//
// Input: selector byte (which operation gets the first answers), then the
// service's answers, one per part (fuzz/support/ScriptedNetwork.h). Checked
// beyond the sanitizers: a key the login hands over either signs or is
// refused, and what it signs verifies.
#include <functional>
#include <memory>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "net/TamberWebServices.h"

namespace {

void UseKeys(ECCKeyManager& keys) {
  std::unique_ptr<TamberStringArray> publicKeys(keys.GetPublicKeys());
  static const char kChallenge[] = "a short random challenge";
  for (int i = 0; i < publicKeys->GetCount(); ++i) {
    const char* publicKey = *publicKeys->GetAt(i);
    try {
      const CStr signature = keys.Sign(kChallenge, sizeof kChallenge - 1, publicKey);
      FUZZ_CHECK(signature.IsEmpty() || keys.VerifyWithAnyKey(kChallenge, sizeof kChallenge - 1, signature),
                 "a signature of key %s does not verify", publicKey);
    } catch (OVException&) {
    }
  }
  keys.VerifyWithAnyKey(kChallenge, sizeof kChallenge - 1, "MEUCIQDfuzz");
}

// A disk record crosses the XML-RPC channel to the monitor and back as it
// is.
void CheckTravels(const FoundBucketInfo& bucket) {
  CStr first;
  bucket.SerializeToXML(first);
  TXMLDocument document;
  FUZZ_CHECK(document.Parse(first, false) == 1, "a disk record's XML does not parse: %s", document.GetErrorString());
  FoundBucketInfo back;
  back.ParseFromXML(document.GetRoot());
  CStr second;
  back.SerializeToXML(second);
  FUZZ_CHECK(second.EqualsCStr(first), "a disk record reads back differently:\n%s\n%s", static_cast<const char*>(first),
             static_cast<const char*>(second));
  GlobalConfig owner;
  std::unique_ptr<BucketConfig> config(bucket.CreateBucketConfig(&owner));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  fuzz::ScriptAnswers(fuzz::Parts(data, size, true).All());
  static const bool configured = [] {
    OVWebServices::SetAccountServiceHost("127.0.0.1:9");
    OVWebServices::SetShareSigningKey("00000000-0000-0000-0000-000000000000");
    return true;
  }();
  (void)configured;

  const std::vector<std::function<void()>> operations = {
      [&] {
        ECCKeyManager keys;
        bool subAccount = false;
        CStr errorText;
        CStr userName;
        int32 userID = 0;
        CStr status;
        OVException* failure = nullptr;
        OVWebServices::GetLoginTicket("127.0.0.1:9", "carol@example.com", "password", nullptr, 1710072000, true,
                                      "computer", "key text", (selector & 1) != 0, 3, &keys, &subAccount,
                                      &errorText, &userName, &userID, &status, &failure);
        delete failure;
        UseKeys(keys);
      },
      [&] {
        std::unique_ptr<FoundBucketInfoList> list(
            OVWebServices::GetBucketList("ticket", nullptr, (selector & 2) != 0, "1"));
        for (FoundBucketInfo* bucket = list->GetFirst(); bucket != nullptr; bucket = list->GetNext(bucket))
          CheckTravels(*bucket);
      },
      [&] {
        std::unique_ptr<FoundBucketInfo> bucket(OVWebServices::CreateBucket("ticket", "disk", 2, 1, nullptr));
        if (bucket) CheckTravels(*bucket);
      },
      [&] { std::unique_ptr<FoundAwsAccountInfoList> list(OVWebServices::GetAwsAccounts("ticket", nullptr)); },
      [&] {
        std::unique_ptr<PublishedFileInfo> shared(
            OVWebServices::PublishFile("ticket", "2030-01-01", "/folder/name.txt", "/home/carol/name.txt",
                                       "name.txt", nullptr));
      },
      [&] { OVWebServices::DeleteBucket("ticket", "disk", nullptr); },
      [&] { OVWebServices::AddUpdateAwsAccount("ticket", "nick", "AKIAFUZZ", "secret", nullptr); },
  };
  fuzz::RunOperations(operations, selector >> 2);
  return 0;
}
