/*
 * Carries a found disk between its XML element and its record, and turns the record into a
 * BucketConfig. SerializeToXML and ParseFromXML must agree on the attribute names, because an
 * attribute that the reader looks for and does not find becomes 0 or empty text.
 * CreateBucketConfig then takes over only part of the record.
 */
#include "config/FoundBucketInfo.h"

#include <cstdlib>

#include "config/OVConfiguration.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"

namespace {

void AppendText(CStr& out, const char* name, const CStr& value) {
  out.AppendFormat(" %s='", name);
  out.AppendCStr(XMLEncode(value));
  out += '\'';
}

int ReadNumber(const TXMLElement* element, const char* name) {
  const char* text = element->GetAttribute(name, nullptr);
  return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

CStr ReadText(const TXMLElement* element, const char* name) {
  return CStr(element->GetAttribute(name, ""));
}

}  // namespace

FoundBucketInfo::FoundBucketInfo() : legacyDecryptionKeys(50, 25) {}

FoundBucketInfo::~FoundBucketInfo() = default;

void FoundBucketInfo::SerializeToXML(CStr& out) const {
  out.AppendFormat("<foundBucketInfo type='%d' accountType='%d'", type, accountType);
  AppendText(out, "displayName", displayName);
  AppendText(out, "fileName", fileName);
  AppendText(out, "accessKey", accessKey);
  AppendText(out, "secretKey", secretKey);
  AppendText(out, "password", password);
  out.AppendFormat(" access='%d'", access);
  AppendText(out, "accountNickname", accountNickname);
  out.AppendFormat(" disabledFeatures='%d'", disabledFeatures);
  AppendText(out, "kestrumServer", kestrumServer);
  out += " />";
}

// Every member read here is overwritten, so a missing type or access becomes 0 and not the 2 or 3
// that a new record starts with.
void FoundBucketInfo::ParseFromXML(const TXMLElement* element) {
  type = ReadNumber(element, "type");
  accountType = ReadNumber(element, "accountType");
  displayName = ReadText(element, "displayName");
  fileName = ReadText(element, "fileName");
  accessKey = ReadText(element, "accessKey");
  secretKey = ReadText(element, "secretKey");
  password = ReadText(element, "password");
  access = ReadNumber(element, "access");
  accountNickname = ReadText(element, "accountNickname");
  disabledFeatures = ReadNumber(element, "disabledFeatures");
  kestrumServer = ReadText(element, "kestrumServer");
}

// Among others, displayName, accountNickname, secretKey and legacyDecryptionKeys are not passed
// on, so a caller that needs them must take them from this record. fileName becomes the bucket
// name, and bucketID is stored as decimal text, 42 as "42".
BucketConfig* FoundBucketInfo::CreateBucketConfig(GlobalConfig* owner) const {
  BucketConfig* bucket = new BucketConfig();
  bucket->SetOwner(owner);
  bucket->accountType.SetValue(accountType);
  bucket->accessKey.SetValue(accessKey);
  bucket->bucketName.SetValue(fileName);
  bucket->bucketAccess.SetValue(access);
  bucket->bucketDisabledFeatures.SetValue(disabledFeatures);
  bucket->encryptionKey.SetValue(password);
  bucket->backendBucketID.SetValue(CStr::FromFormat("%d", bucketID));
  bucket->kestrumServer.SetValue(kestrumServer);
  return bucket;
}

bool FoundBucketsSpanSeveralAccounts(const std::vector<CStr>& accessKeys) {
  const CStr* first = nullptr;
  for (const CStr& key : accessKeys) {
    if (first == nullptr) {
      // first points into accessKeys, which the loop does not change. The keys "", "A", "A" give
      // false; "", "A", "" give true at the third.
      if (!key.IsEmpty()) first = &key;
    } else if (key != *first) {
      return true;
    }
  }
  return false;
}
