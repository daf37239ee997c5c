/*
 * Turns one page of an S3 bucket listing into a list of items and a truncated flag.
 * ReadS3ListingPage first tries DirectReader, which fills the items straight from expat's
 * callbacks and accepts only the elements named in kNames. When it refuses, the same text is
 * parsed again into an element tree, which passes over elements it does not know. The direct
 * result reaches the caller's page only once the whole text was accepted, so a refusal leaves no
 * half-read items behind. Both ways compare names without their namespace prefix and drop entries
 * that lack a field they read.
 */
#include "net/S3ListingPage.h"

#include <expat.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/xml/ExpatChunks.h"
#include "foundation/xml/TXMLDocument.h"
#include "net/S3Request.h"

namespace {

// The elements of the form the direct reader takes, by where they stand.
enum class Kind {
  kNone,
  kResult,          // ListBucketResult
  kResultField,     // Name, Prefix, Marker, NextMarker, MaxKeys, Delimiter, EncodingType
  kTruncated,       // IsTruncated
  kContents,        // Contents
  kKey,             // Contents' fields
  kModified,
  kETag,
  kSize,
  kStorageClass,
  kOwner,           // Owner
  kOwnerField,      // ID, DisplayName
  kPrefixes,        // CommonPrefixes
  kPrefix,          // its Prefix
};

// The deepest accepted path is ListBucketResult, Contents, Owner, ID.
constexpr int kMaxDepth = 4;

struct Name {
  Kind parent;
  const char* local;
  Kind kind;
};

// The parent decides the meaning: "Prefix" below the result only echoes the request and is not
// read, while below CommonPrefixes it is an item. An element without a row here sends the whole
// page to the tree reader.
const Name kNames[] = {
    {Kind::kResult, "Name", Kind::kResultField},
    {Kind::kResult, "Prefix", Kind::kResultField},
    {Kind::kResult, "Marker", Kind::kResultField},
    {Kind::kResult, "NextMarker", Kind::kResultField},
    {Kind::kResult, "MaxKeys", Kind::kResultField},
    {Kind::kResult, "Delimiter", Kind::kResultField},
    {Kind::kResult, "EncodingType", Kind::kResultField},
    {Kind::kResult, "IsTruncated", Kind::kTruncated},
    {Kind::kResult, "Contents", Kind::kContents},
    {Kind::kResult, "CommonPrefixes", Kind::kPrefixes},
    {Kind::kContents, "Key", Kind::kKey},
    {Kind::kContents, "LastModified", Kind::kModified},
    {Kind::kContents, "ETag", Kind::kETag},
    {Kind::kContents, "Size", Kind::kSize},
    {Kind::kContents, "StorageClass", Kind::kStorageClass},
    {Kind::kContents, "Owner", Kind::kOwner},
    {Kind::kOwner, "ID", Kind::kOwnerField},
    {Kind::kOwner, "DisplayName", Kind::kOwnerField},
    {Kind::kPrefixes, "Prefix", Kind::kPrefix},
};

// Follows the open elements on a small stack and collects text into the field text_ points to. One
// object reads one text, as its state is not reset.
class DirectReader {
 public:
  explicit DirectReader(S3ListingPage& page) : page_(page) {}

  bool Read(const char* text) {
    const bool parsed = ParseExpatInChunks(text, this, &DirectReader::OnStart, &DirectReader::OnEnd,
                                           &DirectReader::OnText, &parser_, false);
    // A well-formed text is not enough: it must also have kept to the accepted form and held the
    // expected root.
    return parsed && !refused_ && depth_ == 0 && sawRoot_;
  }

 private:
  // Stops expat for good (XML_FALSE: not resumable). Some callbacks may still follow, for instance
  // the end of an empty element, which is why OnEnd looks at refused_.
  void Refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The kind of an element named name (as written) below the current one,
  // or kNone when the form has no such element there.
  Kind ChildKind(const char* name) const {
    const char* local = S3LocalName(name);
    if (depth_ == 0) return !sawRoot_ && std::strcmp(local, "ListBucketResult") == 0 ? Kind::kResult : Kind::kNone;
    const Kind parent = stack_[depth_ - 1];
    for (const Name& n : kNames) {
      if (n.parent == parent && std::strcmp(local, n.local) == 0) return n.kind;
    }
    return Kind::kNone;
  }

  // The text an element of kind collects, or null for one whose text is
  // not read.
  std::string* TextOf(Kind kind) {
    switch (kind) {
      case Kind::kTruncated:
        return &truncated_;
      case Kind::kKey:
      case Kind::kPrefix:
        // Both kinds share the key, since an item is either an object or a prefix.
        return &item_.key;
      case Kind::kModified:
        return &item_.modified;
      case Kind::kETag:
        return &item_.etag;
      case Kind::kSize:
        return &item_.size;
      default:
        return nullptr;
    }
  }

  // Fields hold text only; Start refuses any element inside one.
  static bool IsField(Kind kind) {
    return kind != Kind::kResult && kind != Kind::kContents && kind != Kind::kOwner && kind != Kind::kPrefixes;
  }

  // The bit of a field read once in its parent (the generic reader takes
  // the first of several, and such a text is left to it).
  static unsigned SeenBit(Kind kind) {
    switch (kind) {
      case Kind::kTruncated:
        return 1u << 0;
      case Kind::kKey:
      case Kind::kPrefix:
        return 1u << 1;
      case Kind::kModified:
        return 1u << 2;
      case Kind::kETag:
        return 1u << 3;
      case Kind::kSize:
        return 1u << 4;
      // No bit: the text is not read, so a repetition does no harm.
      default:
        return 0;
    }
  }

  // Whether attributes (name and value pairs) are namespace declarations
  // only.
  static bool OnlyNamespaceDeclarations(const char** attributes) {
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      const char* name = attributes[i];
      // Accepts "xmlns" and "xmlns:s3" but not "xmlnsx"; the character after the fifth decides.
      if (std::strncmp(name, "xmlns", 5) != 0 || (name[5] != 0 && name[5] != ':')) return false;
    }
    return true;
  }

  void Start(const char* name, const char** attributes) {
    const Kind kind = ChildKind(name);
    if (kind == Kind::kNone || !OnlyNamespaceDeclarations(attributes) || depth_ == kMaxDepth ||
        (depth_ > 0 && IsField(stack_[depth_ - 1]))) {
      Refuse();
      return;
    }
    const unsigned bit = SeenBit(kind);
    // IsTruncated is remembered for the whole page, the item fields only for the current item,
    // because itemSeen_ is cleared at each new one.
    unsigned& seen = kind == Kind::kTruncated ? resultSeen_ : itemSeen_;
    if ((seen & bit) != 0) {
      Refuse();
      return;
    }
    seen |= bit;
    if (kind == Kind::kResult) sawRoot_ = true;
    // A new entry starts empty, so nothing of the previous one, moved away or dropped, can show up
    // in it.
    if (kind == Kind::kContents || kind == Kind::kPrefixes) {
      item_ = S3ListedItem();
      item_.isPrefix = kind == Kind::kPrefixes;
      itemSeen_ = 0;
    }
    // Null for containers and unread fields, so the white space between elements is not collected.
    text_ = TextOf(kind);
    stack_[depth_++] = kind;
  }

  void End() {
    const Kind kind = stack_[--depth_];
    text_ = nullptr;
    if (kind == Kind::kContents) {
      // The four bits are 2, 4, 8 and 16, together 30. An object without its ETag has only 22 and
      // is dropped, as the tree reader does.
      const unsigned all = SeenBit(Kind::kKey) | SeenBit(Kind::kModified) | SeenBit(Kind::kETag) |
                           SeenBit(Kind::kSize);
      if ((itemSeen_ & all) == all) page_.items.push_back(std::move(item_));
    } else if (kind == Kind::kPrefixes) {
      if ((itemSeen_ & SeenBit(Kind::kPrefix)) != 0) page_.items.push_back(std::move(item_));
    } else if (kind == Kind::kResult) {
      // Decided at the closing root, when the text is complete; a missing or empty IsTruncated
      // means false.
      page_.truncated = !truncated_.empty() && (truncated_[0] == 'T' || truncated_[0] == 't');
    }
  }

  static void XMLCALL OnStart(void* data, const char* name, const char** attributes) {
    static_cast<DirectReader*>(data)->Start(name, attributes);
  }
  static void XMLCALL OnEnd(void* data, const char*) {
    auto* reader = static_cast<DirectReader*>(data);
    if (!reader->refused_) reader->End();
  }
  static void XMLCALL OnText(void* data, const char* text, int length) {
    auto* reader = static_cast<DirectReader*>(data);
    // Appends, because expat may deliver one text in several pieces.
    if (reader->text_ != nullptr) reader->text_->append(text, static_cast<size_t>(length));
  }

  S3ListingPage& page_;
  XML_Parser parser_ = nullptr;
  bool refused_ = false;
  bool sawRoot_ = false;
  Kind stack_[kMaxDepth] = {};
  int depth_ = 0;
  unsigned resultSeen_ = 0;
  unsigned itemSeen_ = 0;
  S3ListedItem item_;
  std::string truncated_;
  // Points into item_ or truncated_, or is null; it owns nothing.
  std::string* text_ = nullptr;
};

}  // namespace

// "s3:Key" gives "Key". The result points into name and lives no longer than it.
const char* S3LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

// Returns the first matching child, ignoring case, or null; a null parent is allowed, so calls can
// be chained. The tree keeps ownership.
TXMLElement* FindS3Child(const TXMLElement* parent, const char* localName) {
  if (parent == nullptr) return nullptr;
  // The list's iteration functions are not const, hence the cast; the children themselves are not
  // changed.
  auto& children = const_cast<TamberList<TXMLElement, TNullMutex, 0>&>(parent->children);
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    if (strcasecmp(S3LocalName(child->name.text), localName) == 0) {
      // Leaving before the end of the list, so the iteration is closed by hand.
      children.EndIteration();
      return child;
    }
  }
  return nullptr;
}

// Unlike FindS3Child, case counts here. A null element gives false, which covers a document
// without a root.
bool IsS3Element(const TXMLElement* element, const char* localName) {
  return element != nullptr && std::strcmp(S3LocalName(element->name.text), localName) == 0;
}

// Returns false with page untouched when the text is not of the accepted form; this is no error,
// only the sign to use the tree reader.
bool ReadS3ListingPageDirect(const char* body, S3ListingPage& page) {
  S3ListingPage read;
  if (!DirectReader(read).Read(body)) return false;
  page = std::move(read);
  return true;
}

// Throws xXMLParseFailed for text that is not well-formed and xBadXML for another root element.
void ReadS3ListingPageTree(const CStr& body, S3ListingPage& page) {
  TXMLDocument document;
  if (document.Parse(body, false) != 1) {
    OV_THROW_FORMAT(xXMLParseFailed, "XML Parse Error: %s", document.GetErrorString());
  }
  TXMLElement* root = document.GetRoot();
  if (!IsS3Element(root, "ListBucketResult")) OV_THROW(xBadXML, "Missing ListBucketResult element");
  const TXMLElement* truncatedElement = FindS3Child(root, "IsTruncated");
  page.truncated =
      truncatedElement != nullptr && (truncatedElement->GetText()[0] == 'T' || truncatedElement->GetText()[0] == 't');
  page.items.clear();
  for (TXMLElement* child = root->children.GetFirst(); child != nullptr; child = root->children.GetNext(child)) {
    if (IsS3Element(child, "Contents")) {
      const TXMLElement* key = FindS3Child(child, "Key");
      const TXMLElement* modified = FindS3Child(child, "LastModified");
      const TXMLElement* size = FindS3Child(child, "Size");
      const TXMLElement* etag = FindS3Child(child, "ETag");
      // An object lacking one of the four fields is passed over and the rest of the page is still
      // read.
      if (key == nullptr || modified == nullptr || size == nullptr || etag == nullptr) continue;
      S3ListedItem item;
      item.key = key->GetText();
      item.modified = modified->GetText();
      item.size = size->GetText();
      item.etag = etag->GetText();
      page.items.push_back(std::move(item));
    } else if (IsS3Element(child, "CommonPrefixes")) {
      const TXMLElement* prefix = FindS3Child(child, "Prefix");
      if (prefix == nullptr) continue;
      S3ListedItem item;
      item.isPrefix = true;
      item.key = prefix->GetText();
      page.items.push_back(std::move(item));
    }
  }
}

void ReadS3ListingPage(const CStr& body, S3ListingPage& page) {
  if (ReadS3ListingPageDirect(body, page)) return;
  ReadS3ListingPageTree(body, page);
}
