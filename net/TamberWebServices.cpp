#include "net/TamberWebServices.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/ConfigProxyServer.h"
#include "config/OnlineDiskNames.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "net/HTTPResult.h"
#include "net/ServiceSetting.h"
#include "net/TamberHTTP.h"

namespace {

// ---- Settings ---------------------------------------------------------------

ServiceSetting& AccountServiceHost() {
  static ServiceSetting setting(OVWebServices::kDefaultAccountServiceHost);
  return setting;
}
ServiceSetting& NimboxHelperHost() {
  static ServiceSetting setting(OVWebServices::kDefaultNimboxHelperHost);
  return setting;
}
ServiceSetting& S3HelperHost() {
  static ServiceSetting setting(OVWebServices::kDefaultS3HelperHost);
  return setting;
}
ServiceSetting& ShareSigningKey() {
  static ServiceSetting setting("");
  return setting;
}

// The activity id that every failed login shares until the next success; 0
// while no login error is pending.
std::atomic<int> g_pendingLoginErrorID{0};

// ---- Keeping secrets out of exceptions and logs -------------------------------

// Answer elements whose texts are secrets.
const char* const kSecretElements[] = {"SecretKey",     "BucketPassword", "LegacyDecryptionKeys",
                                       "AccountKey",    "SubAccountKey",  "LoginTicket"};
// Query parameters whose values are secrets. "secretkey=" also covers the
// "getsecretkey=" value of the online-disk list; the login ticket opens every
// service of the account, as the password does.
const char* const kSecretQueryKeys[] = {"password=", "secretkey=", "loginticket="};
constexpr char kMask[] = "*****";

bool IsSecretElementName(const std::string& qualifiedName) {
  // A namespace prefix ("a:SecretKey") does not hide the element.
  const size_t colon = qualifiedName.rfind(':');
  const std::string name = colon == std::string::npos ? qualifiedName : qualifiedName.substr(colon + 1);
  for (const char* secret : kSecretElements)
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  return false;
}

bool IsTagNameByte(char c) {
  return c != 0 && c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

// The position of the '>' that ends the tag whose name ends at from; quoted
// attribute values may hold '>'. npos when the text ends first.
size_t FindTagEnd(const std::string& text, size_t from) {
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string::npos;
}

// The position of "</name" (name ignoring ASCII case, followed by a blank or
// '>') at or after from; npos when there is none.
size_t FindClosingTag(const std::string& text, size_t from, const std::string& name) {
  for (size_t at = text.find("</", from); at != std::string::npos; at = text.find("</", at + 2)) {
    const size_t nameAt = at + 2;
    if (nameAt + name.size() > text.size()) return std::string::npos;
    if (strncasecmp(text.c_str() + nameAt, name.c_str(), name.size()) != 0) continue;
    const size_t after = nameAt + name.size();
    if (after == text.size() || !IsTagNameByte(text[after])) return at;
  }
  return std::string::npos;
}

// The text with the content of every secret element replaced by the mask.
// Works on the raw text, not on a parsed tree, because the answers that end
// up in exceptions are often exactly the ones that do not parse; a secret
// element that is never closed is masked to the end of the text.
std::string MaskSecretElements(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('<', pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    size_t nameEnd = open + 1;
    while (nameEnd < text.size() && IsTagNameByte(text[nameEnd])) ++nameEnd;
    const std::string name = text.substr(open + 1, nameEnd - open - 1);
    if (!IsSecretElementName(name)) {
      out.append(text, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    const size_t tagEnd = FindTagEnd(text, nameEnd);
    if (tagEnd == std::string::npos) {
      out.append(text, pos, nameEnd - pos);
      out += kMask;
      break;
    }
    out.append(text, pos, tagEnd + 1 - pos);
    pos = tagEnd + 1;
    if (text[tagEnd - 1] == '/') continue;  // an empty element: nothing to hide
    out += kMask;
    const size_t close = FindClosingTag(text, pos, name);
    if (close == std::string::npos) break;
    pos = close;
  }
  return out;
}

// The text with the value after every "password=", "secretkey=" and
// "loginticket=" (any case) replaced by the mask: an error page or a library
// message that echoes the request's URL must not carry them on.
std::string MaskSecretQueryValues(const std::string& text) {
  std::string out = text;
  for (const char* key : kSecretQueryKeys) {
    const size_t keyLength = strlen(key);
    size_t at = 0;
    while (at + keyLength <= out.size()) {
      if (strncasecmp(out.c_str() + at, key, keyLength) != 0) {
        ++at;
        continue;
      }
      const size_t valueAt = at + keyLength;
      size_t valueEnd = valueAt;
      while (valueEnd < out.size() && strchr("&# \t\r\n\"'<>", out[valueEnd]) == nullptr) ++valueEnd;
      if (valueEnd > valueAt) out.replace(valueAt, valueEnd - valueAt, kMask);
      at = valueAt + (valueEnd > valueAt ? sizeof(kMask) - 1 : 0);
    }
  }
  return out;
}

CStr MaskSecrets(const char* text) {
  if (text == nullptr || text[0] == 0) return CStr();
  return CStr(MaskSecretQueryValues(MaskSecretElements(text)).c_str());
}

// Masks every text of an exception chain that came from elsewhere (the HTTP
// client's failures), before it travels on to reports.
void MaskException(OVException& failure) {
  for (OVException* e = &failure; e != nullptr; e = e->GetNestedException()) {
    e->errorDetails = MaskSecrets(e->errorDetails);
    e->headers = MaskSecrets(e->headers);
    e->body = MaskSecrets(e->body);
    e->serverMessage = MaskSecrets(e->serverMessage);
  }
}

// An HTTP failure of an answer, built from the masked headers and body so
// that not even the level-5 "Exception thrown" report sees a secret.
#define THROW_ANSWER_FAILURE(code, message, result)                                \
  OV_THROW_HTTP((code), (message), (result).status, MaskSecrets((result).headers), \
                MaskSecrets((result).body))

// An XML failure without a message.
#define THROW_BARE(code) throw OVException((code), __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(code))

// ---- Requests ---------------------------------------------------------------

CStr Encode(const char* text) { return URLEncode(text, true, true, kURLSafeCharacters); }

CStr ProxyText(const ConfigProxyServer* proxy) { return proxy != nullptr ? proxy->GetProxyURL() : CStr(); }

// One GET to the account service on a client of its own. Transport failures
// travel out as the HTTP client throws them; the caller masks them and adds
// its location.
void SendAccountRequest(HTTPResult& result, const char* path, const char* proxy, const CStr* headers) {
  TamberHTTP client;
  // The protocol trace would write the query (passwords, tickets) and the
  // answer (keys) into the debug log.
  client.traceRequests = false;
  client.verifyHost = true;
  client.SetProxyServer(proxy);
  const CStr host = OVWebServices::GetAccountServiceHost();
  client.MakeGetRequest(result, true, host, path, headers, OVWebServices::kStallTimeoutSeconds);
}

// Sends the request; a transport failure is masked and rethrown with the
// caller's location.
#define SEND_OR_RETHROW(result, path, proxy, headers)           \
  do {                                                          \
    try {                                                       \
      SendAccountRequest((result), (path), (proxy), (headers)); \
    } catch (OVException & failure_) {                          \
      MaskException(failure_);                                  \
      OV_RETHROW(failure_);                                     \
    }                                                           \
  } while (0)

int32 ParseDecimal(const char* text) { return static_cast<int32>(std::strtol(text, nullptr, 10)); }

const char* RequiredChildText(const TXMLElement* element, const char* name) {
  const TXMLElement* child = TXMLElement::FindChild(element, name);
  if (child == nullptr) OV_THROW(xXMLParseFailed, "Missing required element");
  return child->GetText();
}

// The text of a child, or null when there is no such child.
const char* OptionalChildText(const TXMLElement* element, const char* name) {
  const TXMLElement* child = TXMLElement::FindChild(element, name);
  return child != nullptr ? child->GetText() : nullptr;
}

// A list answer: the children named itemName of the element at listPath,
// each made into an item by makeItem (null skips a child), in a new list
// (caller owns). Throws xXMLParseFailed for an answer that does not parse
// (with its status and masked text) or lacks the element (no message), and
// whatever makeItem throws; the items made so far go with the failure.
template <typename List, typename MakeItem>
List* ReadListAnswer(const HTTPResult& result, const char* listPath, const char* itemName, MakeItem makeItem) {
  TXMLDocument document;
  if (document.Parse(result.body, false) != 1)
    THROW_ANSWER_FAILURE(xXMLParseFailed, "Failed to parse get online disk list response", result);
  TXMLElement* parent = document.FindElementByPath(listPath);
  if (parent == nullptr) THROW_BARE(xXMLParseFailed);

  std::unique_ptr<List> list(new List());
  for (TXMLElement* child = parent->children.GetFirst(); child != nullptr; child = parent->children.GetNext(child)) {
    if (!child->name.Equals(itemName)) continue;
    if (auto* item = makeItem(child)) list->AddTail(item);
  }
  return list.release();
}

bool HasLineBreak(const char* text) {
  return text != nullptr && (strchr(text, '\r') != nullptr || strchr(text, '\n') != nullptr);
}

// The share request's headers dated date (an RFC 1123 text).
CStr BuildShareHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                       const char* displayName, const char* date) {
  const CStr key = OVWebServices::GetShareSigningKey();
  if (key.IsEmpty())
    OV_THROW(xInvalidSettingsData,
             "File sharing is not configured: the request-signing key of the account service is not set");
  // Each value becomes a header line of its own; a line break inside one
  // would let the value add headers of its choosing.
  if (HasLineBreak(loginTicket) || HasLineBreak(networkPath) || HasLineBreak(localPath) ||
      HasLineBreak(displayName))
    OV_THROW(xInvalidFilename, "A shared file's name or path must not hold a line break");
  auto text = [](const char* value) { return value != nullptr ? value : ""; };

  CStr toSign;
  toSign.Format("%s\n%s\n%s", text(loginTicket), text(networkPath), date);
  unsigned char digest[20];
  ComputeHMACSHA1(toSign, key, digest);
  const CStr authorization = Base64EncodeToCStr(digest, sizeof digest, '=', '+', '/');

  CStr headers;
  headers.Format(
      "Date: %s\r\nX-File-Display-Name: %s\r\nX-Local-File-Path: %s\r\nX-Network-File-Path: "
      "%s\r\nX-Login-Ticket: %s\r\nAuthorization: %s\r\nContent-Type: text/xml\r\n",
      date, text(displayName), text(localPath), text(networkPath), text(loginTicket),
      static_cast<const char*>(authorization));
  return headers;
}

CStr CurrentRFC1123Date() {
  char date[kRFC1123DateSize];
  return CStr(FormatRFC1123Date(GetCurrentUnixTime(), date));
}

}  // namespace

// ---- Settings ---------------------------------------------------------------

void OVWebServices::SetAccountServiceHost(const char* host) { AccountServiceHost().Set(host); }
CStr OVWebServices::GetAccountServiceHost() { return AccountServiceHost().Get(); }
void OVWebServices::SetNimboxHelperHost(const char* host) { NimboxHelperHost().Set(host); }
CStr OVWebServices::GetNimboxHelperHost() { return NimboxHelperHost().Get(); }
void OVWebServices::SetS3HelperHost(const char* host) { S3HelperHost().Set(host); }
CStr OVWebServices::GetS3HelperHost() { return S3HelperHost().Get(); }
CStr OVWebServices::GetDefaultHelperHost(int accountType) {
  return accountType == 2 ? GetNimboxHelperHost() : GetS3HelperHost();
}
void OVWebServices::SetShareSigningKey(const char* key) { ShareSigningKey().Set(key); }
CStr OVWebServices::GetShareSigningKey() { return ShareSigningKey().Get(); }

// ---- Login ------------------------------------------------------------------

CStr GetLoginTicketWebService(const char* hostName, const char* userName, const char* password,
                              const ConfigProxyServer* proxy, int64 timestamp, bool reportUsage,
                              const char* computerName, const char* machineID, const char* keyText,
                              int productID, int versionID, int platformID, bool firstUse,
                              int64 usageFlags, bool* outIsSubAccount, CStr* outUserName,
                              CStr* outAccountKey, bool* outAccountKeyIsPublic,
                              CStr* outSubAccountKey, int32* outUserID, CStr* outAccountStatus) {
  const int userLength = userName != nullptr ? static_cast<int>(strlen(userName)) : 0;
  const int passwordLength = password != nullptr ? static_cast<int>(strlen(password)) : 0;
  if (userLength == 0 && passwordLength == 0)
    OV_THROW_FORMAT(xMissingLoginInformation,
                    "The login information is missing (user name: %d characters, password: %d "
                    "characters). Please contact support.",
                    userLength, passwordLength);

  CStr computer;
  if (computerName != nullptr) {
    computer = computerName;
  } else {
    char name[OV_COMPUTER_NAME_MAX];
    if (GetComputerNameUTF8(name, sizeof name)) computer = name;
  }
  CStr keyHash;
  if (keyText != nullptr && keyText[0] != 0) MD5HexOfString(keyText, keyHash);

  CStr path;
  path.Format(
      "/sublogin.ashx?hostname=%s&username=%s&password=%s&timestamp=%I64d&reportusage=%d"
      "&computername=%s&machineid=%s&keyhash=%s&productid=%d&versionid=%d&platformid=%d"
      "&firstuse=%d&usageflags=%I64d",
      static_cast<const char*>(Encode(hostName)), static_cast<const char*>(Encode(userName)),
      static_cast<const char*>(Encode(password)), timestamp, reportUsage ? 1 : 0,
      static_cast<const char*>(Encode(computer)), static_cast<const char*>(Encode(machineID)),
      static_cast<const char*>(keyHash), productID, versionID, platformID, firstUse ? 1 : 0,
      usageFlags);

  HTTPResult result;
  SEND_OR_RETHROW(result, path, ProxyText(proxy), nullptr);
  if (result.status == 403) THROW_ANSWER_FAILURE(xAccountLoginFailed, "Unable to login.", result);
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);

  TXMLDocument document;
  if (document.Parse(result.body, false) != 1) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);

  auto textAt = [&document](const char* elementPath) -> const char* {
    const TXMLElement* element = document.FindElementByPath(elementPath);
    return element != nullptr ? element->GetText() : nullptr;
  };
  const char* ticket = textAt("Success\\LoginTicket");
  if (outUserName != nullptr) {
    const char* name = textAt("Success\\Username");
    *outUserName = name != nullptr ? name : (userName != nullptr ? userName : "");
  }
  const TXMLElement* accountKey = document.FindElementByPath("Success\\AccountKey");
  if (outAccountKey != nullptr) *outAccountKey = accountKey != nullptr ? accountKey->GetText() : "";
  if (outAccountKeyIsPublic != nullptr) {
    const char* type = accountKey != nullptr ? accountKey->GetAttribute("type", "public") : "public";
    *outAccountKeyIsPublic = strcmp(type, "public") == 0;
  }
  if (outSubAccountKey != nullptr) {
    const char* key = textAt("Success\\SubAccountKey");
    *outSubAccountKey = key != nullptr ? key : "";
  }
  if (outUserID != nullptr) {
    const char* id = textAt("Success\\UserID");
    *outUserID = id != nullptr ? ParseDecimal(id) : 0;
  }
  if (outAccountStatus != nullptr) {
    const char* status = textAt("Success\\AccountStatus");
    *outAccountStatus = status != nullptr ? status : "";
  }
  if (outIsSubAccount != nullptr) {
    const char* isSub = textAt("Success\\IsSubAccount");
    *outIsSubAccount = isSub != nullptr && strcasecmp(isSub, "true") == 0;
  }
  return CStr(ticket != nullptr ? ticket : "");
}

CStr OVWebServices::GetLoginTicket(const char* hostName, const char* userName, const char* password,
                                   const ConfigProxyServer* proxy, int64 timestamp, bool reportUsage,
                                   const char* computerName, const char* keyText, bool firstUse,
                                   int64 usageFlags, ECCKeyManager* keyManager, bool* outIsSubAccount,
                                   CStr* outErrorText, CStr* outUserName, int32* outUserID,
                                   CStr* outAccountStatus, OVException** outException) {
  try {
    const CStr machineKey = GetMachineKey();
    CStr accountKey;
    CStr subAccountKey;
    bool accountKeyIsPublic = true;
    CStr ticket = GetLoginTicketWebService(
        hostName, userName, password, proxy, timestamp, reportUsage, computerName, machineKey, keyText,
        kProductID, kVersionID, ProductIdentity::PlatformID(), firstUse, usageFlags, outIsSubAccount, outUserName,
        &accountKey, &accountKeyIsPublic, &subAccountKey, outUserID, outAccountStatus);
    if (keyManager != nullptr) {
      if (accountKeyIsPublic)
        keyManager->AddPublicKey(accountKey);
      else
        keyManager->AddPrivateKey(accountKey);
      if (subAccountKey.NotEmpty()) keyManager->AddPrivateKey(subAccountKey);
    }
    // The monitor still shows the error of an earlier failed login: withdraw it.
    const int pending = g_pendingLoginErrorID.exchange(0);
    if (pending != 0) SendClearExceptionEvent(static_cast<unsigned int>(pending));
    return ticket;
  } catch (OVException& e) {
    if (outErrorText != nullptr) {
      *outErrorText = e.GetServerMessage().NotEmpty() ? e.GetServerMessage() : e.GetChainText();
      if (outException != nullptr) *outException = e.Clone();
    }
    // Every failed login until the next success reports under one activity
    // id, so that the success can withdraw the one error the monitor shows.
    int pending = g_pendingLoginErrorID.load();
    if (pending == 0) {
      const int serial = NextExceptionSerial();
      pending = g_pendingLoginErrorID.compare_exchange_strong(pending, serial) ? serial : pending;
    }
    e.SetExceptionActivityID(pending);
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Error attempting to log in");
    return CStr();
  }
}

// ---- Online disks -----------------------------------------------------------

FoundBucketInfo* OVWebServices::CreateBucketInfoFromXML(const TXMLElement* element) {
  std::unique_ptr<FoundBucketInfo> info(new FoundBucketInfo());
  info->accessKey = RequiredChildText(element, "AccessKey");
  info->secretKey = RequiredChildText(element, "SecretKey");
  info->fileName = RequiredChildText(element, "BucketName");

  const char* accountType = OptionalChildText(element, "AccountType");
  if (accountType == nullptr)
    info->accountType = 1;
  else if (strcmp(accountType, "s3personal") == 0)
    info->accountType = 0;
  else if (strcmp(accountType, "s3shared") == 0)
    info->accountType = 1;
  else if (strcmp(accountType, "nimbox") == 0)
    info->accountType = 2;
  else
    return nullptr;  // a kind of disk this program cannot use

  const char* value = OptionalChildText(element, "AccountName");
  info->accountNickname = value != nullptr ? value : "";
  if ((value = OptionalChildText(element, "BucketPassword")) != nullptr) info->password = value;
  if ((value = OptionalChildText(element, "Access")) != nullptr) info->access = ParseDecimal(value);
  value = OptionalChildText(element, "BucketID");
  info->bucketID = value != nullptr ? ParseDecimal(value) : 0;
  if ((value = OptionalChildText(element, "LegacyDecryptionKeys")) != nullptr) {
    constexpr int kMaxLegacyKeys = 20;
    CStr parts[kMaxLegacyKeys];
    const int count = CStr(value).SplitInto(",", parts, kMaxLegacyKeys, false);
    for (int i = 0; i < count; ++i) info->legacyDecryptionKeys.Add(parts[i]);
  }
  value = OptionalChildText(element, "DisabledFeatures");
  info->disabledFeatures = value != nullptr ? ParseDecimal(value) : 0;
  value = OptionalChildText(element, "KestrumServer");
  info->kestrumServer = value != nullptr ? CStr(value) : GetDefaultHelperHost(info->accountType);
  if ((value = OptionalChildText(element, "BackupVaultActionRequired")) != nullptr) {
    const int32 bvv = ParseDecimal(value);
    OV_ASSERT(0 <= bvv);
    info->backupVaultActionRequired = bvv;
  }

  info->type = GetOnlineDiskTypeFromBucketName(info->fileName, info->accessKey, info->accountType);
  info->displayName = GetDisplayNameFromBucketName(info->fileName, info->accessKey, info->accountType);
  return info.release();
}

FoundBucketInfoList* OVWebServices::GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy,
                                                  bool personalAws, const char* getSecretKey) {
  CStr path;
  path.Format("/bucketlist.ashx?loginticket=%s&personalaws=%d",
              static_cast<const char*>(Encode(loginTicket)), personalAws ? 1 : 0);
  if (getSecretKey != nullptr) path.AppendFormat("&getsecretkey=%s", getSecretKey);
  const CStr proxyText = ProxyText(proxy);

  HTTPResult result;
  for (int attempt = 1;; ++attempt) {
    try {
      SendAccountRequest(result, path, proxyText, nullptr);
      break;
    } catch (OVException& failure) {
      if (attempt >= kBucketListAttempts) {
        MaskException(failure);
        OV_RETHROW(failure);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kBucketListRetryDelayMs));
  }
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);
  try {
    return ReadListAnswer<FoundBucketInfoList>(result, "Success", "Bucket", &CreateBucketInfoFromXML);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

FoundBucketInfo* OVWebServices::CreateBucket(const char* loginTicket, const char* bucketName, int accountType,
                                             int location, const ConfigProxyServer* proxy) {
  CStr path;
  path.Format("/managebucket.ashx?request=createbucket&loginticket=%s&bucketname=%s&buckettype=%s&location=%s",
              static_cast<const char*>(Encode(loginTicket)), static_cast<const char*>(Encode(bucketName)),
              accountType == 2 ? "nimbox" : "s3managed", location == 1 ? "eu" : "us");
  HTTPResult result;
  SEND_OR_RETHROW(result, path, ProxyText(proxy), nullptr);
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);

  TXMLDocument document;
  const TXMLElement* root =
      document.Parse(result.body, false) == 1 ? document.FindElementByPath("Bucket") : nullptr;
  if (root == nullptr)
    THROW_ANSWER_FAILURE(xXMLParseFailed, "Failed to parse create online disk response", result);
  return CreateBucketInfoFromXML(root);
}

void OVWebServices::DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy) {
  CStr path;
  path.Format("/managebucket.ashx?request=deletebucket&loginticket=%s&bucketname=%s",
              static_cast<const char*>(Encode(loginTicket)), static_cast<const char*>(Encode(bucketName)));
  HTTPResult result;
  SEND_OR_RETHROW(result, path, ProxyText(proxy), nullptr);
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);
}

// ---- Amazon S3 accounts -----------------------------------------------------

FoundAwsAccountInfo* OVWebServices::CreateAwsAccountInfoFromXML(const TXMLElement* element) {
  std::unique_ptr<FoundAwsAccountInfo> info(new FoundAwsAccountInfo());
  info->nickname = RequiredChildText(element, "Nickname");
  info->accessKey = RequiredChildText(element, "AccessKey");
  info->hasSecretKey = RequiredChildText(element, "HasSecretKey")[0] == '1' ? 1 : 0;
  return info.release();
}

FoundAwsAccountInfoList* OVWebServices::GetAwsAccounts(const char* loginTicket, const char* proxyAddress) {
  CStr path;
  path.Format("/manageawsaccount.ashx?loginticket=%s&request=get", static_cast<const char*>(Encode(loginTicket)));
  HTTPResult result;
  SEND_OR_RETHROW(result, path, proxyAddress, nullptr);
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);
  try {
    return ReadListAnswer<FoundAwsAccountInfoList>(result, "Success\\AwsAccounts", "AwsAccount",
                                                   &CreateAwsAccountInfoFromXML);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OVWebServices::AddUpdateAwsAccount(const char* loginTicket, const char* nickname, const char* accessKey,
                                        const char* secretKey, const ConfigProxyServer* proxy) {
  CStr path;
  path.Format("/manageawsaccount.ashx?request=put&loginticket=%s&nickname=%s&accesskey=%s",
              static_cast<const char*>(Encode(loginTicket)), static_cast<const char*>(Encode(nickname)),
              static_cast<const char*>(Encode(accessKey)));
  // An empty key is sent as such: it takes back the key the service keeps for
  // secure web access. Only no key at all leaves the held one alone.
  if (secretKey != nullptr) path.AppendFormat("&secretkey=%s", static_cast<const char*>(Encode(secretKey)));
  HTTPResult result;
  SEND_OR_RETHROW(result, path, ProxyText(proxy), nullptr);
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);
}

// ---- File sharing -----------------------------------------------------------

CStr OVWebServices::GetPublishedFileHeaders(const char* loginTicket, const char* networkPath,
                                            const char* localPath, const char* displayName) {
  return BuildShareHeaders(loginTicket, networkPath, localPath, displayName, CurrentRFC1123Date());
}

PublishedFileInfo* OVWebServices::CreatePublishedInfoFromXML(const TXMLDocument* document) {
  TXMLElement* shares = document != nullptr ? document->FindElementByPath("shares") : nullptr;
  if (shares == nullptr) THROW_BARE(xXMLParseFailed);
  const TXMLElement* fileName = shares->FindChild("filename");
  const TXMLElement* fullPath = shares->FindChild("fullpath");
  if (fileName == nullptr || fullPath == nullptr || shares->FindChild("linksCount") == nullptr ||
      shares->FindChild("links") == nullptr)
    OV_THROW(xXMLParseFailed, "Missing Required Share Data");

  std::unique_ptr<PublishedFileInfo> info(new PublishedFileInfo());
  info->fileName = fileName->GetText();
  info->fullPath = fullPath->GetText();
  for (TXMLElement* child = shares->children.GetFirst(); child != nullptr; child = shares->children.GetNext(child)) {
    if (!child->name.Equals("links")) continue;
    const TXMLElement* link = child->FindChild("link");
    const TXMLElement* expiration = child->FindChild("expirationdate");
    const TXMLElement* memo = child->FindChild("memo");
    const TXMLElement* status = child->FindChild("status");
    if (link == nullptr || expiration == nullptr || memo == nullptr || status == nullptr)
      OV_THROW(xXMLParseFailed, "Missing Required Share Data");
    PublishedLinkInfo* record = new PublishedLinkInfo();
    record->link = link->GetText();
    record->expirationdate = expiration->GetText();
    record->memo = memo->GetText();
    record->status = status->GetText();
    info->links.Add(record);
  }
  return info.release();
}

PublishedFileInfo* OVWebServices::PublishFile(const char* loginTicket, const char* expirationDate,
                                              const char* networkPath, const char* localPath,
                                              const char* displayName, const ConfigProxyServer* proxy) {
  const CStr date = CurrentRFC1123Date();
  // Built first: without a signing key nothing is sent.
  const CStr headers = BuildShareHeaders(loginTicket, networkPath, localPath, displayName, date);
  // The date comes with the local file-sharing request; encoded, it stays one
  // query value whatever it holds.
  CStr path;
  path.Format("/backend/Shares.ashx?action=createfileshare&expirationdate=%s",
              static_cast<const char*>(Encode(expirationDate)));
  OV_DEBUG_PRINT(4, "File share request %s date %s network path %s", static_cast<const char*>(path),
                 static_cast<const char*>(date), networkPath != nullptr ? networkPath : "");

  HTTPResult result;
  SEND_OR_RETHROW(result, path, ProxyText(proxy), &headers);
  OV_DEBUG_PRINT(4, "File share answer (%d): %s", result.status,
                 static_cast<const char*>(MaskSecrets(result.body)));
  if (!result.IsSuccess()) THROW_ANSWER_FAILURE(xHTTPBadResult, "", result);

  TXMLDocument document;
  if (document.Parse(result.body, false) != 1)
    THROW_ANSWER_FAILURE(xXMLParseFailed, "Failed to parse FileSharing response", result);
  return CreatePublishedInfoFromXML(&document);
}

// The file is compiled in a group with others: its macros end here.
#undef THROW_ANSWER_FAILURE
#undef THROW_BARE
#undef SEND_OR_RETHROW
