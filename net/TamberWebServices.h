// OVWebServices: the client of the storage service's account web services.
//
// It logs the user in and obtains the login ticket that the account's other
// services accept, lists, creates and deletes the account's online disks,
// lists and stores the Amazon S3 accounts the account keeps, and creates
// public share links for files. Every operation is one HTTPS GET to the
// account service host on a fresh TamberHTTP of its own (protocol trace off,
// certificate and host name checked, stall time-out 60 s); the XML answer is
// read into new records that the caller owns.
//
// Secrets: the answers carry storage secret keys, disk passwords, account
// keys and the login ticket, and the queries carry the user's password and
// Amazon S3 secret keys. None of them reaches a log: the protocol trace is
// off, the share request logs neither its ticket nor its signature, and every
// HTTP failure thrown from here carries its answer with the texts of the
// secret elements, and the "password=", "secretkey=" and "loginticket="
// query values, replaced by "*****" before the exception is built.
//
// Thread rule: every operation may run on any thread; calls share nothing but
// the settings below (each behind its own lock) and the pending login-error
// id of GetLoginTicket.
#pragma once

#include "config/FoundBucketInfo.h"
#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberArray.h"
#include "foundation/containers/TamberList.h"
#include "foundation/TamberTypes.h"
#include "net/ProductIdentity.h"

class ConfigProxyServer;
class ECCKeyManager;
class OVException;
class TXMLDocument;
class TXMLElement;

// One Amazon S3 account kept by the account service.
class FoundAwsAccountInfo : public TamberListLinks<FoundAwsAccountInfo> {
 public:
  int32 hasSecretKey = 0;  // a flag: the service holds the account's secret key
  CStr nickname;
  CStr accessKey;
};

// One public link of a shared file, texts as the service sends them.
class PublishedLinkInfo {
 public:
  CStr link;
  CStr expirationdate;
  CStr memo;
  CStr status;
};

// The result of sharing one file.
class PublishedFileInfo : public TamberListLinks<PublishedFileInfo> {
 public:
  PublishedFileInfo() : links(true, 4, 25) {}

  CStr fileName;
  CStr fullPath;
  CStr localPath;  // left empty here: the caller fills in the path it shared
  TamberArray<PublishedLinkInfo> links;  // owned records, in document order
};

// The lists the operations return. They own their records: destroying a list
// deletes every record still in it.
class FoundBucketInfoList : public TamberList<FoundBucketInfo, TNullMutex, 0> {
 public:
  ~FoundBucketInfoList() override { RemoveAll(true); }
};
class FoundAwsAccountInfoList : public TamberList<FoundAwsAccountInfo, TNullMutex, 0> {
 public:
  ~FoundAwsAccountInfoList() override { RemoveAll(true); }
};

class OVWebServices {
 public:
  static constexpr const char* kDefaultAccountServiceHost = "accounts.orvane.net";
  static constexpr const char* kDefaultNimboxHelperHost = "nimbox.kestrum.orvane.net";
  static constexpr const char* kDefaultS3HelperHost = "kestrum.orvane.net";
  // Seconds in which at least one byte must move.
  static constexpr unsigned kStallTimeoutSeconds = 60;
  // What the login reports about this program to the service; the platform
  // is ProductIdentity::PlatformID.
  static constexpr int kProductID = ProductIdentity::kProductID;
  static constexpr int kVersionID = ProductIdentity::kBuildNumber;
  // The online-disk list alone is tried again when the service cannot be
  // reached: the manager asks for it at start-up, often before the network.
  static constexpr int kBucketListAttempts = 4;
  static constexpr int kBucketListRetryDelayMs = 1000;

  // ---- Settings (process-wide; any thread; each read returns a copy) --------

  // The account service host ("name" or "name:port"), always spoken to over
  // HTTPS. Null or "" restores kDefaultAccountServiceHost.
  static void SetAccountServiceHost(const char* host);
  static CStr GetAccountServiceHost();
  // The helper-server hosts that online disks get when the account service
  // names none: one for Nimbox disks (account type 2), one for the Amazon S3
  // types. Null or "" restores the default.
  static void SetNimboxHelperHost(const char* host);
  static CStr GetNimboxHelperHost();
  static void SetS3HelperHost(const char* host);
  static CStr GetS3HelperHost();
  // The helper host of an account type (2 Nimbox, anything else Amazon S3).
  static CStr GetDefaultHelperHost(int accountType);
  // The request-signing key shared with the service's file sharing, a text in
  // GUID form. A secret: there is no built-in value, and while it is empty
  // every share request fails before it is sent. Null clears it.
  static void SetShareSigningKey(const char* key);
  static CStr GetShareSigningKey();

  // ---- Requests -----------------------------------------------------------
  // proxy (not owned, may be null) gives the proxy text the request uses.

  // Logs in and returns the login ticket, "" on failure; never throws for a
  // failed login. computerName null: this computer's name; keyText null: no
  // key hash. On success a given keyManager receives the account key (public
  // or private as the answer marks it) and a non-empty sub-account key
  // (private), and a login error reported earlier is withdrawn. On failure
  // *outErrorText (when asked) gets the server's error message or the
  // exception's chain text, *outException (when also asked) a new copy that
  // the caller deletes; the failure is reported with the activity id that
  // every failed login shares until the next success. Outputs whose element
  // is missing keep their defaults (false, the user name sent, 0, "").
  static CStr GetLoginTicket(const char* hostName, const char* userName, const char* password,
                             const ConfigProxyServer* proxy, int64 timestamp, bool reportUsage,
                             const char* computerName, const char* keyText, bool firstUse,
                             int64 usageFlags, ECCKeyManager* keyManager, bool* outIsSubAccount,
                             CStr* outErrorText, CStr* outUserName, int32* outUserID,
                             CStr* outAccountStatus, OVException** outException);

  // The account's online disks: a new list that the caller owns; disks of an
  // unknown account type are left out. getSecretKey (may be null) is passed
  // to the service as it is. Transport failures are tried again, up to 4
  // attempts 1 s apart.
  // Throws: the HTTP client's transport failure; 9 xHTTPBadResult (status not
  // 2xx); 10 xXMLParseFailed ("Failed to parse get online disk list
  // response", no "Success" root, "Missing required element"); 89
  // xAssertFailed "0 <= bvv".
  static FoundBucketInfoList* GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy,
                                            bool personalAws, const char* getSecretKey);

  // Creates an online disk of accountType (2 Nimbox, else Amazon S3 through
  // the service) in location (1 Europe, else the US). Returns the new record
  // (caller owns), or null when the answer names an unknown account type.
  // Throws: transport failure; 9 xHTTPBadResult; 10 xXMLParseFailed ("Failed
  // to parse create online disk response", "Missing required element"); 89.
  static FoundBucketInfo* CreateBucket(const char* loginTicket, const char* bucketName,
                                       int accountType, int location,
                                       const ConfigProxyServer* proxy);

  // Deletes an online disk; the answer body is not read.
  // Throws: transport failure; 9 xHTTPBadResult.
  static void DeleteBucket(const char* loginTicket, const char* bucketName,
                           const ConfigProxyServer* proxy);

  // The Amazon S3 accounts kept by the account: a new list the caller owns.
  // proxyAddress is a proxy text or null.
  // Throws: transport failure; 9 xHTTPBadResult; 10 xXMLParseFailed ("Failed
  // to parse get online disk list response", no "Success\AwsAccounts", or
  // "Missing required element").
  static FoundAwsAccountInfoList* GetAwsAccounts(const char* loginTicket, const char* proxyAddress);

  // Stores (adds or updates) an Amazon S3 account; secretKey null keeps the
  // one the service holds, "" takes it back. The answer body is not read.
  // Throws: transport failure; 9 xHTTPBadResult.
  static void AddUpdateAwsAccount(const char* loginTicket, const char* nickname,
                                  const char* accessKey, const char* secretKey,
                                  const ConfigProxyServer* proxy);

  // Shares the file stored at networkPath ('/' separators) on the sharing
  // online disk; returns a new record (caller owns) with localPath empty.
  // Throws: 29 xInvalidSettingsData (no signing key set; nothing is sent);
  // 13 xInvalidFilename (a path or name holding a line break); transport
  // failure; 9 xHTTPBadResult; 10 xXMLParseFailed ("Failed to parse
  // FileSharing response", "Missing Required Share Data", or none when the
  // "shares" root is missing).
  static PublishedFileInfo* PublishFile(const char* loginTicket, const char* expirationDate,
                                        const char* networkPath, const char* localPath,
                                        const char* displayName, const ConfigProxyServer* proxy);

  // The header text of the share request, dated now and signed with the
  // share signing key: "Date: ...\r\n" up to "Content-Type: text/xml\r\n".
  // Holds the login ticket and the signature: never log it.
  // Throws: 29 xInvalidSettingsData (no signing key set); 13
  // xInvalidFilename (a value holding CR or LF, which would add headers).
  static CStr GetPublishedFileHeaders(const char* loginTicket, const char* networkPath,
                                      const char* localPath, const char* displayName);

  // ---- Readers of the answers ----------------------------------------------

  // One online-disk element: a new record (caller owns), or null when its
  // AccountType is none of "s3personal", "s3shared", "nimbox".
  // Throws: 10 xXMLParseFailed "Missing required element"; 89 xAssertFailed
  // "0 <= bvv" for a negative BackupVaultActionRequired.
  static FoundBucketInfo* CreateBucketInfoFromXML(const TXMLElement* element);
  // One "AwsAccount" element: a new record (caller owns).
  // Throws: 10 xXMLParseFailed "Missing required element".
  static FoundAwsAccountInfo* CreateAwsAccountInfoFromXML(const TXMLElement* element);
  // The share answer: a new record (caller owns).
  // Throws: 10 xXMLParseFailed (no "shares" root: no message; otherwise
  // "Missing Required Share Data").
  static PublishedFileInfo* CreatePublishedInfoFromXML(const TXMLDocument* document);
};

// The login request itself, for callers that fill in every value: the
// machine key and the product, version and platform numbers included
// (computerName null: this computer's name). Returns the login ticket ("" when
// the answer has none) and fills the outputs that are not null; an output
// whose element is missing gets its default: false, the user name sent, "",
// 0, and public for the account key unless its "type" says otherwise.
// Throws: 159 xMissingLoginInformation (user name and password both empty;
// nothing is sent); 61 xAccountLoginFailed "Unable to login." (status 403);
// 9 xHTTPBadResult (other status not 2xx, or an answer that is not XML); the
// HTTP client's transport failure.
CStr GetLoginTicketWebService(const char* hostName, const char* userName, const char* password,
                              const ConfigProxyServer* proxy, int64 timestamp, bool reportUsage,
                              const char* computerName, const char* machineID, const char* keyText,
                              int productID, int versionID, int platformID, bool firstUse,
                              int64 usageFlags, bool* outIsSubAccount, CStr* outUserName,
                              CStr* outAccountKey, bool* outAccountKeyIsPublic,
                              CStr* outSubAccountKey, int32* outUserID, CStr* outAccountStatus);
