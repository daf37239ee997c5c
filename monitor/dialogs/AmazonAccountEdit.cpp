/*
 * Turns what the user typed for an Amazon S3 account into a changed or new record, or into an
 * outcome that says why not. ApplyAmazonAccount works in stages: it settles the effective nickname
 * and keys, proves the keys through the credential manager, looks for conflicts in a copy of the
 * configuration, writes the record and last tells the account service. A refusal or failure before
 * the writing ends the call. AmazonWebAccessEnabled asks the same account service whether it holds
 * an account's secret key.
 */
#include "monitor/dialogs/AmazonAccountEdit.h"

#include <utility>

#include "config/ConfigProxyServer.h"
#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "net/TamberWebServices.h"

namespace {

AmazonAccountResult Outcome(AmazonAccountOutcome outcome) {
  AmazonAccountResult result;
  result.outcome = outcome;
  return result;
}

// The context goes on before the copy is made, so the result's error carries the location too. The
// result needs a copy of its own because it outlives the caller's catch block.
AmazonAccountResult Failed(AmazonAccountOutcome outcome, OVException& e, const char* where) {
  e.AddContext(__FILE__, __LINE__, where);
  AmazonAccountResult result = Outcome(outcome);
  result.error = std::make_unique<OVException>(e);
  return result;
}

// Turns a missing configuration into an exception, so callers can use the result without a null
// test.
std::unique_ptr<GlobalConfig> ConfigurationCopy(CredentialManager& manager) {
  std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  if (!config) OV_THROW(xInvalidSettingsData, "No configuration is loaded");
  return config;
}

// The refusal the stored accounts give nickname and accessKey, kDone when
// none. Adding: the first entry whose nickname, else whose access key,
// matches decides. Changing: only a nickname held under another access key
// conflicts, so the record itself never does.
AmazonAccountOutcome StoredConflict(GlobalConfig& config, bool adding, const CStr& nickname, const CStr& accessKey) {
  // With A/K1 and B/K2 stored in that order, adding B/K1 gives kAccessKeyTaken: A is met first and
  // its key matches, so B's nickname no longer counts. Renaming K1's record to B gives
  // kNicknameTaken, because B is held under K2.
  AmazonAccountOutcome found = AmazonAccountOutcome::kDone;
  // The whole walk: a walk left early keeps the list locked.
  for (ConfigAmazonAccount* a = config.amazonAccounts.GetFirst(); a != nullptr; a = config.amazonAccounts.GetNext(a)) {
    if (found != AmazonAccountOutcome::kDone) continue;
    const bool sameNickname = a->nickname.GetValue().EqualsCStr(nickname);
    const bool sameAccessKey = a->accessKey.GetValue().EqualsCStr(accessKey);
    if (adding) {
      if (sameNickname) {
        found = AmazonAccountOutcome::kNicknameTaken;
      } else if (sameAccessKey) {
        found = AmazonAccountOutcome::kAccessKeyTaken;
      }
    } else if (sameNickname && !sameAccessKey) {
      found = AmazonAccountOutcome::kNicknameTaken;
    }
  }
  return found;
}

}  // namespace

const char* AmazonAccountMessage(AmazonAccountOutcome outcome) {
  switch (outcome) {
    case AmazonAccountOutcome::kInvalidKeys:
      return "Invalid credentials.";
    case AmazonAccountOutcome::kNicknameTaken:
      return "There is already an account with that nickname.";
    case AmazonAccountOutcome::kAccessKeyTaken:
      return "The account with that access key is already configured.";
    default:
      return "";
  }
}

AmazonAccountResult ApplyAmazonAccount(CredentialManager& manager, ConfigAmazonAccount* record,
                                       const AmazonAccountInput& input, const ConfigProxyServer* proxy) {
  constexpr const char* kWhere = "AddModifyAmazonAccountDialog::TransferDataFromWindow";
  const bool adding = record == nullptr;
  CStr nickname = input.nickname.c_str();
  // The keys settled here are the ones the account will have, so the proof below covers a kept
  // secret key as well as a typed one.
  const CStr secretKey =
      !adding && input.secretKey.empty() ? record->secretKey.GetValue() : CStr(input.secretKey.c_str());
  const CStr accessKey = adding ? CStr(input.accessKey.c_str()) : record->accessKey.GetValue();
  // Filled in before the conflict check, so a second account left unnamed is refused with
  // kNicknameTaken.
  if (nickname.IsEmpty()) nickname = kDefaultAmazonNickname;

  try {
    if (!manager.CheckAmazonS3Credentials(accessKey, secretKey)) return Outcome(AmazonAccountOutcome::kInvalidKeys);
  } catch (OVException& e) {
    return Failed(AmazonAccountOutcome::kCheckFailed, e, kWhere);
  }

  AmazonAccountResult result = Outcome(AmazonAccountOutcome::kDone);
  ConfigAmazonAccount* account = record;
  // Declared outside the try because the configuration copy ends with that block, while the
  // account-service call still needs the ticket.
  CStr loginTicket;
  try {
    std::unique_ptr<GlobalConfig> config = ConfigurationCopy(manager);
    const AmazonAccountOutcome conflict = StoredConflict(*config, adding, nickname, accessKey);
    // Both SetValue calls come later, so a refusal leaves the record as it was.
    if (conflict != AmazonAccountOutcome::kDone) return Outcome(conflict);
    loginTicket = config->loginTicket.GetValue();
    if (adding) {
      result.created.reset(ConfigAmazonAccount::Create(nickname, accessKey, secretKey));
      // The result owns the new record; account borrows it so that the publishing below serves
      // both modes.
      account = result.created.get();
    } else {
      record->nickname.SetValue(nickname);
      record->secretKey.SetValue(secretKey);
    }
  } catch (OVException& e) {
    return Failed(AmazonAccountOutcome::kConfigureFailed, e, kWhere);
  }

  // Unchecked, an empty key is published, which takes back one the account
  // service may hold.
  const CStr published = input.webAccess ? account->secretKey.GetValue() : CStr("");
  // The record is already written here, so a failure is reported beside kDone and undoes nothing.
  try {
    OVWebServices::AddUpdateAwsAccount(loginTicket, account->nickname.GetValue(), account->accessKey.GetValue(),
                                       published, proxy);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, kWhere);
    result.webServiceError = std::make_unique<OVException>(e);
  }
  return result;
}

bool AmazonWebAccessEnabled(CredentialManager& manager, const char* accessKey, const ConfigProxyServer* proxy) {
  std::unique_ptr<GlobalConfig> config = ConfigurationCopy(manager);
  const CStr proxyAddress = proxy != nullptr ? proxy->GetProxyURL() : CStr();
  // Missing proxy settings and an empty proxy URL both end up as a null address.
  std::unique_ptr<FoundAwsAccountInfoList> accounts(OVWebServices::GetAwsAccounts(
      config->loginTicket.GetValue(), proxyAddress.IsEmpty() ? nullptr : static_cast<const char*>(proxyAddress)));
  if (!accounts) return false;
  for (int i = 0; i < accounts->GetCount(); ++i) {
    const FoundAwsAccountInfo* info = accounts->GetAt(i);
    if (info->accessKey.EqualsCStr(accessKey)) return info->hasSecretKey != 0;
  }
  return false;
}
