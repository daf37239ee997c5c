// The listing and bucket operations of S3Request.
#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/S3ListingPage.h"
#include "net/S3Request.h"

namespace {

// The bucket part of an online-disk name: up to the first '/' after the
// first character.
CStr BucketPartOf(const char* name) {
  CStr bucketName(name);
  // "photos/2020" has its slash at 6 and becomes "photos". The search starts at 1, so a leading
  // slash stays in the name.
  if (bucketName.Len() > 1) {
    const int slash = bucketName.Find('/', 1);
    if (slash > 0) bucketName.Truncate(slash);
  }
  return bucketName;
}

// A parse of an account-level answer; failures are 10 "xXMLParseFailed".
// Its elements are read by their local names (S3LocalName).
void ParseAnswer(TXMLDocument& document, const CStr& body) {
  if (document.Parse(body, false) != 1) {
    // The parser's text goes in as an argument, so a percent sign in it is not read as a format.
    OV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
  }
}

// Callback of GetSubBuckets, with the FoundFileList as userData. Objects are passed over; a prefix
// such as "a/" is added as "a" with size 0. It returns true throughout, so the listing runs to its
// end.
bool AddSubBucketEntry(bool isPrefix, const char* name, int64, int64, const char*, void* userData) {
  if (isPrefix) {
    CStr trimmed(name);
    if (trimmed.EndsWithChar('/')) trimmed.DeleteRight(1);
    static_cast<FoundFileList*>(userData)->AddTail(new TFoundFile(trimmed, false, 0, GetCurrentUnixTime()));
  }
  return true;
}

}  // namespace

// Fetches page after page and calls back for each item in page order, until the store reports no
// more, the callback returns false or maxCount is reached. The bucket's own subPrefix is put
// before prefix in the request and cut off the names again. markerInOut, if given, holds where to
// start and receives where to go on.
void S3Request::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* markerInOut,
                                int maxCount, const char* delimiter) {
  try {
    CStr marker;
    if (markerInOut != nullptr) marker = *markerInOut;
    int count = 0;
    int64 listedBytes = 0;
    bool truncated = false;
    bool goOn = true;

    CStr base("/");
    if (pathStyle) base.AppendCStr(bucket);
    // With subPrefix "sub/" cut is 4, so the key "sub/a.txt" reaches the callback as "a.txt"; a
    // key shorter than cut is given as "".
    const int cut = subPrefix.Len();

    do {
      CStr path(base);
      path += "?prefix=";
      // Encoded as the resource prefix is, '/' kept: "sub/" stays "sub/".
      path.AppendCStr(URLEncode(subPrefix, true, false, kURLSafeCharacters));
      path.AppendCStr(URLEncode(prefix, true, true, kURLSafeCharacters));
      if (marker.NotEmpty()) {
        path += "&marker=";
        path.AppendCStr(URLEncode(marker, true, true, kURLSafeCharacters));
      }
      if (delimiter != nullptr) {
        path += "&delimiter=";
        path.AppendCStr(URLEncode(delimiter, true, true, kURLSafeCharacters));
      }

      // Kept to see, after the page, whether the marker moved on at all.
      const CStr pageMarker = marker;
      S3Call call;
      call.method = TamberHTTP::kGet;
      call.path = path;
      call.resource = base;
      call.fullResource = pathStyle;
      // A remote signer must see what is listed, not only the bucket.
      call.context = path;
      call.stallTimeout = 20;
      HTTPResult result;
      RunAttemptLoop(call, result);
      ThrowIfNotSuccess(result);
      // Counted before the replacement below, which turns one byte into six and would inflate the
      // figure.
      listedBytes += result.body.Len();

      // Carriage returns inside keys would be folded into line feeds by the
      // XML parser; as character references they survive.
      CStr body = result.body;
      body.Replace("\r", "&#x0d;");
      S3ListingPage page;
      ReadS3ListingPage(body, page);
      truncated = page.truncated;
      for (const S3ListedItem& item : page.items) {
        const char* keyText = item.key.c_str();
        const char* name = static_cast<int>(item.key.size()) >= cut ? keyText + cut : "";
        if (item.isPrefix) {
          goOn = callback(true, name, 0, GetCurrentUnixTime(), "", userData);
        } else {
          CStr etag(item.etag.c_str());
          // A plain ETag is 32 hex digits within two quotes, 34 characters, and loses the quotes.
          // Other lengths, such as those of multipart uploads with their "-N" ending, are passed
          // on as they came.
          if (etag.Len() == 34) {
            etag.DeleteRight(1);
            etag.DeleteLeft(1);
          }
          goOn = callback(false, name, strtoll(item.size.c_str(), nullptr, 10), ParseISO8601Time(item.modified.c_str()),
                          etag, userData);
        }
        // The marker is the full key, subPrefix included, because the store compares it with whole
        // keys. It is set even when the callback asked to stop, so that item counts as dealt with.
        marker = keyText;
        // maxCount is compared only between pages: with maxCount 10 and a page of 1000 items, the
        // callback runs 1000 times unless it returns false.
        ++count;
        if (!goOn) break;
      }
      // A cut-off page that named nothing to go on from would be asked for
      // again for ever; the listing is not complete either, so it fails.
      if (truncated && goOn && marker.EqualsCStr(pageMarker))
        OV_THROW(xBadXML, "Truncated listing page without a next marker");
    } while (truncated && goOn && (maxCount == 0 || count < maxCount));

    // One sum for all pages, reported once the loop has ended without an exception.
    ReportBandwidth(kBandwidthRead, listedBytes);
    if (markerInOut != nullptr) {
      if (truncated) {
        *markerInOut = marker;
      } else {
        // An empty marker tells the caller that no further page is waiting.
        markerInOut->Empty();
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// The caller owns the returned list; on a failure it is deleted here before the exception goes on.
FoundFileList* S3Request::GetSubBuckets() {
  FoundFileList* list = new FoundFileList();
  try {
    // The "/" delimiter makes the store fold deeper keys into common prefixes, the entries
    // AddSubBucketEntry keeps.
    GetObjectListCB(subPrefix, AddSubBucketEntry, list, nullptr, 0, "/");
  } catch (OVException& e) {
    delete list;
    OV_RETHROW(e);
  }
  return list;
}

// Asks the endpoint host itself, since the question concerns the account and not the bucket this
// object is set to. The caller owns the list.
FoundFileList* S3Request::GetBucketList() {
  FoundFileList* list = new FoundFileList();
  try {
    S3Call call;
    call.method = TamberHTTP::kGet;
    call.host = endpointHost;
    call.path = "/";
    call.resource = "/";
    call.fullResource = true;
    call.accountLevel = true;
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);

    TXMLDocument document;
    ParseAnswer(document, result.body);
    const TXMLElement* root = document.GetRoot();
    TXMLElement* buckets = nullptr;
    if (IsS3Element(root, "ListAllMyBucketsResult")) buckets = FindS3Child(root, "Buckets");
    // A wrong root and a missing Buckets element end here alike. An empty Buckets element is no
    // error and gives an empty list.
    if (buckets == nullptr) OV_THROW(xBadXML, "Missing ListAllMyBucketsResult/Buckets element");
    for (TXMLElement* child = buckets->children.GetFirst(); child != nullptr; child = buckets->children.GetNext(child)) {
      if (!IsS3Element(child, "Bucket")) continue;
      const TXMLElement* name = FindS3Child(child, "Name");
      if (name != nullptr) list->AddTail(new TFoundFile(name->GetText(), false, 0, 0));
    }
  } catch (OVException& e) {
    delete list;
    OV_RETHROW(e);
  }
  return list;
}

// Looks the name up in the account's own bucket list, with case counting. A bucket that exists but
// is not in that list gives false.
bool S3Request::CheckBucketExists(const char* name) {
  try {
    const CStr wanted = BucketPartOf(name);
    FoundFileList* list = GetBucketList();
    bool found = false;
    for (TFoundFile* entry = list->GetFirst(); entry != nullptr; entry = list->GetNext(entry)) {
      if (strcmp(entry->name, wanted) == 0) {
        found = true;
        // The loop is left before GetNext has returned null, so the iteration is ended by hand
        // before the list is deleted.
        list->EndIteration();
        break;
      }
    }
    delete list;
    return found;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool S3Request::IsBucketUS(const char* name) {
  try {
    CStr path("/");
    path.AppendCStr(BucketPartOf(name));
    path += "?location";
    S3Call call;
    call.method = TamberHTTP::kGet;
    call.host = endpointHost;
    call.path = path;
    // Unlike the listing's parameters, "?location" stays in the resource: S3 treats it as a
    // sub-resource that belongs to what is signed.
    call.resource = path;
    call.fullResource = true;
    call.accountLevel = true;
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);

    TXMLDocument document;
    ParseAnswer(document, result.body);
    const TXMLElement* root = document.GetRoot();
    if (!IsS3Element(root, "LocationConstraint")) {
      OV_THROW(xBadXML, "Missing LocationConstraint element");
    }
    const char* location = root->GetText();
    // S3 answers an empty constraint for its original US region. Any other text, such as "EU",
    // gives false.
    return location[0] == 0 || strcmp(location, "US") == 0;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Switches this object to the new bucket first, because the request is built from the members
// SetBucket prepares; the object stays on that bucket even if the creation fails. A null location
// means US and sends an empty body.
void S3Request::CreateAndSetBucket(const char* name, const char* location) {
  try {
    SetBucket(name, location == nullptr);
    CStr path("/");
    if (pathStyle) path.AppendCStr(bucket);
    CStr body;
    if (location != nullptr) {
      body.Format("<CreateBucketConfiguration><LocationConstraint>%s</LocationConstraint></CreateBucketConfiguration>",
                  location);
    }
    S3Call call;
    call.method = TamberHTTP::kPut;
    call.path = path;
    call.resource = pathStyle ? static_cast<const char*>(path) : "/";
    call.fullResource = pathStyle;
    call.stallTimeout = 180;
    // Only a pointer is stored, so body must live until RunAttemptLoop has returned.
    call.bodyText = &body;
    HTTPResult result;
    RunAttemptLoop(call, result);
    // The inner try sorts out refusals that still mean the caller has the bucket; other failures
    // go on to the outer handler.
    try {
      ThrowIfNotSuccess(result);
    } catch (OVException& e) {
      if (e.GetCode() == xHTTPBadResult && e.GetServerCode().Equals("BucketAlreadyOwnedByYou")) return;
      // Some stores answer this for their owner's buckets too; the bucket
      // itself tells: it answers its owner's keys and refuses anyone else's.
      if (e.GetCode() == xHTTPBadResult && e.GetServerCode().Equals("BucketAlreadyExists") && BucketAnswersOwner()) {
        return;
      }
      throw;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Sends a HEAD for the current bucket. A refusing status is the answer here and not an error, so
// the result is not passed to ThrowIfNotSuccess.
bool S3Request::BucketAnswersOwner() {
  CStr path("/");
  if (pathStyle) path.AppendCStr(bucket);
  S3Call call;
  call.method = TamberHTTP::kHead;
  call.path = path;
  call.resource = pathStyle ? static_cast<const char*>(path) : "/";
  call.fullResource = pathStyle;
  call.stallTimeout = 20;
  HTTPResult result;
  RunAttemptLoop(call, result);
  return result.IsSuccess();
}

void S3Request::DeleteEmptyBucket() {
  try {
    CStr path(resourcePrefix);
    // "/photos/" becomes "/photos", the bucket itself; a lone "/" must stay, as the path may not
    // be empty.
    if (path.Len() > 1) path.DeleteRight(1);
    S3Call call = ObjectCall(TamberHTTP::kDelete, path);
    call.stallTimeout = 20;
    HTTPResult result;
    RunAttemptLoop(call, result);
    ThrowIfNotSuccess(result);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Returns false, with nothing changed, when the account does not list the bucket. Otherwise this
// object is switched to it and stays so. The objects must go first, since S3 refuses to delete a
// bucket that still holds any.
bool S3Request::DeleteBucketAndContents(const char* name) {
  if (!CheckBucketExists(name)) return false;
  SetBucket(name, IsBucketUS(name));
  try {
    // No delimiter and no limit, so keys at every depth are named. Deleting during the listing is
    // possible because the next page is asked for by key, not by position.
    GetObjectListCB("", OnFoundDeleteObject, this, nullptr, 0, nullptr);
    DeleteEmptyBucket();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return true;
}

// The name arrives without subPrefix, as GetObjectListCB cuts it. An exception leaves through the
// listing, so DeleteEmptyBucket is not reached after a failed delete.
bool OnFoundDeleteObject(bool isPrefix, const char* name, int64, int64, const char*, void* request) {
  if (isPrefix) return true;
  try {
    DeleteObjectWithRetries(*static_cast<S3Request*>(request), name);
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
