// What the Amazon account dialog does with what the user typed, apart from
// the toolkit: prove the keys through the service, refuse a nickname or an
// access key another stored account uses, change the record or make a new
// one, and tell the account service whether it may keep the secret key for
// secure web access. Nothing here stores the configuration: the opener
// keeps the record and sends its configuration to the service.
//
// Thread rule: GUI thread (the dialog's handlers); the account-service calls
// block for their own time limit.
#pragma once

#include <memory>
#include <string>

#include "foundation/errors/OVException.h"

class ConfigAmazonAccount;
class ConfigProxyServer;
class CredentialManager;

// The nickname an account gets when the user leaves it empty.
inline constexpr const char* kDefaultAmazonNickname = "My Amazon S3 Account";

struct AmazonAccountInput {
  std::string nickname;
  std::string accessKey;  // add mode only; change mode keeps the record's
  std::string secretKey;  // empty in change mode keeps the record's
  bool webAccess = false;
};

enum class AmazonAccountOutcome {
  kDone,             // proved, checked, record changed or made
  kInvalidKeys,      // the service said the keys are wrong
  kNicknameTaken,    // another stored account has the nickname
  kAccessKeyTaken,   // add mode: the access key is stored already
  kCheckFailed,      // the keys could not be proved: error says why
  kConfigureFailed,  // the configuration copy could not be had: error says why
};

struct AmazonAccountResult {
  AmazonAccountOutcome outcome = AmazonAccountOutcome::kInvalidKeys;
  // Add mode with kDone: the new record, for the opener to take.
  std::unique_ptr<ConfigAmazonAccount> created;
  // kCheckFailed and kConfigureFailed: the failure, location added.
  std::unique_ptr<OVException> error;
  // The account service could not be told (the result is still kDone).
  std::unique_ptr<OVException> webServiceError;
};

// The text the dialog's message label shows for outcome, "" for none.
const char* AmazonAccountMessage(AmazonAccountOutcome outcome);

// OK of the dialog. record is the account being changed, null to add one;
// it is changed only on kDone. proxy is the monitor's proxy settings (null
// for none).
AmazonAccountResult ApplyAmazonAccount(CredentialManager& manager, ConfigAmazonAccount* record,
                                       const AmazonAccountInput& input, const ConfigProxyServer* proxy);

// Whether the account service keeps the secret key of accessKey: the flag
// of the first account it lists with that access key, false when none.
// Throws what the configuration copy and the account service throw.
bool AmazonWebAccessEnabled(CredentialManager& manager, const char* accessKey, const ConfigProxyServer* proxy);
