#include "disk/DirectoryListAnswer.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "disk/DirectoryList.h"
#include "foundation/xml/ExpatChunks.h"
#include "rpc/TXRValue.h"

namespace {

// Where an element stands in the one form taken: each kind allows exactly
// the children the service writes below it.
enum class Kind {
  kResponse,     // methodResponse
  kParams,       // params
  kParam,        // param name="return"
  kParamValue,   // its value
  kArray,        // array
  kData,         // data: one value per entry
  kItem,         // value
  kStruct,       // struct: one member per field
  kMember,       // member: name, then value
  kName,         // name: the field's name
  kMemberValue,  // value: one typed element
  kScalar,       // string, boolean, int or i4
};

// The deepest element of the form is a member's typed value.
constexpr int kMaxDepth = 11;

enum class Scalar { kString, kBoolean, kInt };

class Reader {
 public:
  explicit Reader(DirectoryList& listing) : listing_(listing) {}

  bool Read(const char* text) {
    const bool parsed =
        ParseExpatInChunks(text, this, &Reader::OnStart, &Reader::OnEnd, &Reader::OnText, &parser_);
    return parsed && !refused_ && depth_ == 0 && sawRoot_;
  }

 private:
  struct Level {
    Kind kind;
    int children;
  };

  // Stops the parse: the text is not in the form this reader takes.
  void Refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The kind of a new element named name below the current one, or false
  // when the form has no such element there.
  bool ChildKind(const char* name, const char** attributes, Kind* kind) {
    const bool bare = attributes[0] == nullptr;
    if (depth_ == 0) {
      *kind = Kind::kResponse;
      return !sawRoot_ && bare && std::strcmp(name, "methodResponse") == 0;
    }
    const Level& parent = stack_[depth_ - 1];
    switch (parent.kind) {
      case Kind::kResponse:
        *kind = Kind::kParams;
        return parent.children == 0 && bare && std::strcmp(name, "params") == 0;
      case Kind::kParams:
        *kind = Kind::kParam;
        return parent.children == 0 && std::strcmp(name, "param") == 0 && attributes[0] != nullptr &&
               std::strcmp(attributes[0], "name") == 0 && std::strcmp(attributes[1], "return") == 0 &&
               attributes[2] == nullptr;
      case Kind::kParam:
        *kind = Kind::kParamValue;
        return parent.children == 0 && bare && std::strcmp(name, "value") == 0;
      case Kind::kParamValue:
        *kind = Kind::kArray;
        return parent.children == 0 && bare && std::strcmp(name, "array") == 0;
      case Kind::kArray:
        *kind = Kind::kData;
        return parent.children == 0 && bare && std::strcmp(name, "data") == 0;
      case Kind::kData:
        *kind = Kind::kItem;
        return bare && std::strcmp(name, "value") == 0;
      case Kind::kItem:
        *kind = Kind::kStruct;
        return parent.children == 0 && bare && std::strcmp(name, "struct") == 0;
      case Kind::kStruct:
        *kind = Kind::kMember;
        return bare && std::strcmp(name, "member") == 0;
      case Kind::kMember:
        if (!bare) return false;
        if (parent.children == 0 && std::strcmp(name, "name") == 0) {
          *kind = Kind::kName;
          return true;
        }
        *kind = Kind::kMemberValue;
        return parent.children == 1 && std::strcmp(name, "value") == 0;
      case Kind::kMemberValue:
        *kind = Kind::kScalar;
        if (parent.children != 0 || !bare) return false;
        if (std::strcmp(name, "string") == 0) {
          scalar_ = Scalar::kString;
        } else if (std::strcmp(name, "boolean") == 0) {
          scalar_ = Scalar::kBoolean;
        } else if (std::strcmp(name, "int") == 0 || std::strcmp(name, "i4") == 0) {
          scalar_ = Scalar::kInt;
        } else {
          return false;
        }
        return true;
      case Kind::kName:
      case Kind::kScalar:
        return false;
    }
    return false;
  }

  void Start(const char* name, const char** attributes) {
    Kind kind;
    if (depth_ >= kMaxDepth || !ChildKind(name, attributes, &kind)) {
      Refuse();
      return;
    }
    if (depth_ > 0) ++stack_[depth_ - 1].children;
    stack_[depth_++] = Level{kind, 0};
    switch (kind) {
      case Kind::kResponse:
        sawRoot_ = true;
        break;
      case Kind::kStruct:
        StartEntry();
        break;
      case Kind::kName:
      case Kind::kScalar:
        text_.clear();
        break;
      default:
        break;
    }
  }

  void End() {
    const Level level = stack_[--depth_];
    switch (level.kind) {
      case Kind::kResponse:
      case Kind::kParams:
      case Kind::kParam:
      case Kind::kParamValue:
      case Kind::kArray:
      case Kind::kItem:
      case Kind::kMemberValue:
        // Each of these holds exactly one element in the form.
        if (level.children != 1) Refuse();
        break;
      case Kind::kData:
        break;
      case Kind::kStruct:
        AddEntry();
        break;
      case Kind::kMember:
        if (level.children != 2 || !TakeField()) Refuse();
        break;
      case Kind::kName:
        field_.swap(text_);
        break;
      case Kind::kScalar:
        value_.swap(text_);
        break;
    }
  }

  void StartEntry() {
    path_.clear();
    isDirectory_ = false;
    fileSize_ = 0;
    modifiedTime_ = 0;
    blockSize_ = 0;
    attributes_.clear();
  }

  // The number after the four prefix characters ("_i8:"), which are skipped
  // unchecked as the generic reader skips them.
  static int64 Int64AfterPrefix(const std::string& text) {
    return TXRValue::ParseInt64(text.c_str() + strnlen(text.c_str(), 4));
  }

  // One member's value into the entry, as the generic reader takes it: the
  // field's own typed element, the later of two equal names winning; a
  // field of another type or name is left to that reader.
  bool TakeField() {
    const char* field = field_.c_str();
    if (std::strcmp(field, "fileName") == 0) {
      if (scalar_ != Scalar::kString) return false;
      path_ = value_.c_str();
    } else if (std::strcmp(field, "isDirectory") == 0) {
      if (scalar_ != Scalar::kBoolean) return false;
      isDirectory_ = TXRValue::ParseInt(value_.c_str()) != 0;
    } else if (std::strcmp(field, "fileSize") == 0) {
      if (scalar_ != Scalar::kString) return false;
      fileSize_ = Int64AfterPrefix(value_);
    } else if (std::strcmp(field, "modifiedTime") == 0) {
      if (scalar_ != Scalar::kString) return false;
      modifiedTime_ = Int64AfterPrefix(value_);
    } else if (std::strcmp(field, "blockSize") == 0) {
      if (scalar_ != Scalar::kInt) return false;
      blockSize_ = static_cast<uint32>(TXRValue::ParseInt(value_.c_str()));
    } else if (std::strcmp(field, "attributes") == 0) {
      if (scalar_ != Scalar::kString) return false;
      attributes_ = value_.c_str();
    } else {
      return false;
    }
    return true;
  }

  void AddEntry() {
    DirectoryEntry* entry = listing_.AddEntry(path_.c_str(), isDirectory_, fileSize_, modifiedTime_, blockSize_);
    entry->attributes.SetAttributesFromEscaped(attributes_.c_str());
  }

  // The parser may still call back after it was stopped (the end of an
  // empty element whose start was refused): nothing is taken then.
  static void OnStart(void* self, const char* name, const char** attributes) {
    auto* reader = static_cast<Reader*>(self);
    if (!reader->refused_) reader->Start(name, attributes);
  }
  static void OnEnd(void* self, const char*) {
    auto* reader = static_cast<Reader*>(self);
    if (!reader->refused_ && reader->depth_ > 0) reader->End();
  }
  static void OnText(void* self, const char* data, int length) {
    auto* reader = static_cast<Reader*>(self);
    if (reader->refused_ || reader->depth_ == 0) return;
    const Kind kind = reader->stack_[reader->depth_ - 1].kind;
    // Text between the elements of the form is white space the generic
    // reader never looks at either.
    if (kind == Kind::kName || kind == Kind::kScalar) reader->text_.append(data, static_cast<size_t>(length));
  }

  DirectoryList& listing_;
  XML_Parser parser_ = nullptr;
  Level stack_[kMaxDepth] = {};
  int depth_ = 0;
  bool sawRoot_ = false;
  bool refused_ = false;
  Scalar scalar_ = Scalar::kString;
  std::string text_;
  std::string field_;
  std::string value_;
  std::string path_;
  bool isDirectory_ = false;
  int64 fileSize_ = 0;
  int64 modifiedTime_ = 0;
  uint32 blockSize_ = 0;
  std::string attributes_;
};

}  // namespace

std::unique_ptr<DirectoryList> ReadDirectoryListAnswer(const char* text) {
  if (text == nullptr) return nullptr;
  auto listing = std::make_unique<DirectoryList>();
  Reader reader(*listing);
  if (!reader.Read(text)) return nullptr;
  return listing;
}
