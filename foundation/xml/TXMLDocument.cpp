// The XML document model over expat: pooled tree, interned names, paths and
// the writer.
#include "foundation/xml/TXMLDocument.h"

#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/errors/TamberDebug.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/strings/TamberText.h"
#include "foundation/port/TamberPort.h"

namespace {

// Document pools hand out blocks of this size: a few kilobytes of names and
// texts per block keeps a small answer in one block and a large listing in
// few.
constexpr int kPoolBlockSize = 16340;
// Large listings repeat a few dozen names many times; 500 buckets keep
// every lookup short.
constexpr int kNameBuckets = 500;
constexpr int kNameEntriesInitial = 100;
constexpr int kNameEntriesGrowth = 25;
// A path part this long cannot be an element name of ours; refusing it keeps
// a runaway path from being compared at all.
constexpr int kMaxPathPart = 1024;
// Files are fed to the parser in pieces of this size.
constexpr int kFileChunk = 4095;

bool ASCIIEqualsNoCase(const char* a, int aLength, const char* b, int bLength) {
    if (aLength != bLength) return false;
    for (int i = 0; i < aLength; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y) return false;
    }
    return true;
}

// The first child of parent whose name is the length bytes at name, ignoring
// ASCII case, or null. Serves both FindChild and the parts of a path.
TXMLElement* FirstChildNamed(const TXMLElement& parent, const char* name, int length) {
    auto& list = const_cast<TamberList<TXMLElement, TNullMutex, 0>&>(parent.children);
    for (TXMLElement* child = list.GetFirst(); child != nullptr; child = list.GetNext(child)) {
        if (ASCIIEqualsNoCase(child->name.text, child->name.length, name, length)) {
            list.EndIteration();
            return child;
        }
    }
    return nullptr;
}

// Element text and attribute values go out as stored unless they hold
// something that XML would misread (or bytes that are not UTF-8).
void AppendValue(CStr& out, const TXMLString& value) {
    if (value.length == 0) return;
    if (NeedsXMLEncoding(value.text))
        out.AppendCStr(XMLEncode(value.text));
    else
        out.AppendBytes(value.text, value.length);
}

}  // namespace

// One interned name: the text lives in the document's pool. Entries come
// from a LAS pool, which links free entries through next[0].
struct _StringDupeEntry : public TamberListLinks<_StringDupeEntry> {
    const char* text = TXMLString::kEmpty;
    const char* GetKey() const { return text; }
};

struct TXMLDocument::NameTable {
    NameTable() : hash(HashString, CompareStrings), entries(kNameEntriesInitial, kNameEntriesGrowth) {}
    // The entries belong to the entry pool, which destroys them itself.
    ~NameTable() { hash.RemoveAll(false); }

    TamberHash<_StringDupeEntry, const char*, const char*, kNameBuckets, TNullMutex, 0> hash;
    TamberLASPool<_StringDupeEntry, TNullMutex> entries;
};

// ---- TXMLString -----------------------------------------------------------

bool TXMLString::Equals(const char* s) const {
    if (s == nullptr) return false;
    size_t n = std::strlen(s);
    return n == static_cast<size_t>(length) && std::memcmp(text, s, n) == 0;
}

CStr TXMLString::ToCStr() const {
    CStr copy;
    copy.AppendBytes(text, length);
    return copy;
}

// ---- TXMLAttribute --------------------------------------------------------

void* TXMLAttribute::operator new(size_t size, TXMLDocument* document) noexcept {
    return document->AllocObject(size, alignof(TXMLAttribute));
}

TXMLAttribute::TXMLAttribute(TXMLDocument* document, const char* attributeName, const char* attributeValue) {
    document->InternName(attributeName, &name);
    document->CopyText(attributeValue, &value);
}

void TXMLAttribute::WriteTo(CStr& out) const {
    out += ' ';
    out.AppendBytes(name.text, name.length);
    out += "=\"";
    AppendValue(out, value);
    out += '"';
}

int TXMLAttribute::GetSerializedSize() const { return name.length + value.length + 4; }

// ---- TXMLElement ----------------------------------------------------------

void* TXMLElement::operator new(size_t size, TXMLDocument* document) noexcept {
    return document->AllocObject(size, alignof(TXMLElement));
}

TXMLElement::TXMLElement(TXMLDocument* owner, TXMLElement* parentElement, const char* elementName,
                         const char* elementText, const char** attributeArray)
    : parent(parentElement), document(owner) {
    owner->InternName(elementName, &name);
    if (elementText != nullptr && !IsValidUTF8(elementText)) {
        // Hand-built text from a legacy source: store it as UTF-8 so that the
        // tree only ever holds one encoding.
        CStr converted = ANSIToUTF8(elementText);
        owner->CopyText(converted, &text);
    } else {
        owner->CopyText(elementText, &text);
    }
    if (attributeArray != nullptr) {
        for (int i = 0; attributeArray[i] != nullptr && attributeArray[i + 1] != nullptr; i += 2) {
            TXMLAttribute* attribute = new (owner) TXMLAttribute(owner, attributeArray[i], attributeArray[i + 1]);
            if (attribute != nullptr) attributes.AddTail(attribute);
        }
    }
}

TXMLElement::~TXMLElement() {
    // Take the subtree apart leaves first, walking down and back up through
    // the parent links instead of recursing: a hostile answer may nest
    // elements far deeper than the stack.
    TXMLElement* node = this;
    for (;;) {
        TXMLElement* child = node->children.GetHead();
        if (child != nullptr) {
            node = child;
            continue;
        }
        if (node == this) break;
        TXMLElement* up = node->parent;
        up->children.RemoveHead();
        delete node;  // a leaf now: its own destructor finds no children
        node = up;
    }
    attributes.RemoveAll(true);
}

TXMLElement* TXMLElement::AddChild(const char* childName, const char* childText, const char** childAttributes) {
    TXMLElement* child = new (document) TXMLElement(document, this, childName, childText, childAttributes);
    if (child != nullptr) children.AddTail(child);
    return child;
}

TXMLElement* TXMLElement::FindChild(const char* childName) const {
    if (childName == nullptr) return nullptr;
    return FirstChildNamed(*this, childName, static_cast<int>(std::strlen(childName)));
}

TXMLElement* TXMLElement::FindChild(const TXMLElement* parentElement, const char* childName) {
    return parentElement != nullptr ? parentElement->FindChild(childName) : nullptr;
}

const char* TXMLElement::GetAttribute(const char* attributeName, const char* defaultValue) const {
    if (attributeName == nullptr) return defaultValue;
    const int nameLength = static_cast<int>(std::strlen(attributeName));
    auto& list = const_cast<TamberList<TXMLAttribute, TNullMutex, 0>&>(attributes);
    for (TXMLAttribute* attribute = list.GetFirst(); attribute != nullptr; attribute = list.GetNext(attribute)) {
        if (ASCIIEqualsNoCase(attribute->name.text, attribute->name.length, attributeName, nameLength)) {
            list.EndIteration();
            return attribute->value.text;
        }
    }
    return defaultValue;
}

void TXMLElement::AppendText(const char* data, int length) {
    if (data == nullptr || length <= 0) return;
    TamberBlockPool& pool = document->pool_;
    char* old = const_cast<char*>(text.text);
    // Character data arrives in many small pieces; while nothing else was
    // allocated since the last piece the text simply grows where it is. (The
    // shared "" is never the pool's last allocation, so a first piece copies.)
    if (pool.Extend(old, length)) {
        std::memcpy(old + text.length, data, static_cast<size_t>(length));
        old[text.length + length] = 0;
        text.length += length;
        return;
    }
    char* grown = static_cast<char*>(pool.Alloc(static_cast<size_t>(text.length) + static_cast<size_t>(length) + 1));
    if (grown == nullptr) return;
    std::memcpy(grown, old, static_cast<size_t>(text.length));
    std::memcpy(grown + text.length, data, static_cast<size_t>(length));
    grown[text.length + length] = 0;
    text.text = grown;
    text.length += length;
}

void TXMLElement::WriteOpeningTag(CStr& out) const {
    out += "\n<";
    out.AppendBytes(name.text, name.length);
    auto& list = const_cast<TamberList<TXMLAttribute, TNullMutex, 0>&>(attributes);
    for (TXMLAttribute* attribute = list.GetFirst(); attribute != nullptr; attribute = list.GetNext(attribute))
        attribute->WriteTo(out);
    out += '>';
    AppendValue(out, text);
}

void TXMLElement::WriteClosingTag(CStr& out) const {
    if (children.GetCount() > 0) out += '\n';
    out += "</";
    out.AppendBytes(name.text, name.length);
    out += '>';
}

void TXMLElement::WriteTo(CStr& out) const {
    // Depth-first without recursion (see the destructor).
    const TXMLElement* node = this;
    for (;;) {
        node->WriteOpeningTag(out);
        TXMLElement* child = const_cast<TXMLElement*>(node)->children.GetHead();
        if (child != nullptr) {
            node = child;
            continue;
        }
        for (;;) {
            node->WriteClosingTag(out);
            if (node == this) return;
            if (node->next[0] != nullptr) {
                node = node->next[0];
                break;
            }
            node = node->parent;
        }
    }
}

int TXMLElement::GetSerializedSize() const {
    int64 size = 0;
    const TXMLElement* node = this;
    for (;;) {
        size += node->name.length + node->text.length + 6;
        auto& list = const_cast<TamberList<TXMLAttribute, TNullMutex, 0>&>(node->attributes);
        for (TXMLAttribute* attribute = list.GetFirst(); attribute != nullptr; attribute = list.GetNext(attribute))
            size += attribute->GetSerializedSize();
        TXMLElement* child = const_cast<TXMLElement*>(node)->children.GetHead();
        if (child != nullptr) {
            node = child;
            continue;
        }
        while (node != this && node->next[0] == nullptr) node = node->parent;
        if (node == this) break;
        node = node->next[0];
    }
    return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

// ---- TXMLDocument ---------------------------------------------------------

TXMLDocument::TXMLDocument()
    : pool_(kPoolBlockSize),
      names_(new NameTable) {}

TXMLDocument::~TXMLDocument() {
    FreeParser();
    DeleteTree();
    delete names_;
}

void TXMLDocument::InternName(const char* name, TXMLString* out) {
    if (name == nullptr) {
        out->text = TXMLString::kEmpty;
        out->length = 0;
        return;
    }
    int length = static_cast<int>(std::strlen(name));
    if (_StringDupeEntry* entry = names_->hash.Lookup(name)) {
        out->text = entry->text;
        out->length = length;
        return;
    }
    char* copy = static_cast<char*>(pool_.Alloc(static_cast<size_t>(length) + 1));
    _StringDupeEntry* entry = copy != nullptr ? names_->entries.Get() : nullptr;
    if (entry == nullptr) {
        // No memory: the name stays the shared "" rather than a dangling text.
        out->text = TXMLString::kEmpty;
        out->length = 0;
        return;
    }
    std::memcpy(copy, name, static_cast<size_t>(length) + 1);
    entry->text = copy;
    names_->hash.Add(entry);
    out->text = copy;
    out->length = length;
}

void TXMLDocument::CopyText(const char* text, TXMLString* out) {
    out->text = TXMLString::kEmpty;
    out->length = 0;
    if (text == nullptr) return;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(pool_.Alloc(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, text, length + 1);
    out->text = copy;
    out->length = static_cast<int>(length);
}

void* TXMLDocument::AllocObject(size_t size, size_t alignment) {
    // The pool packs its allocations byte by byte; objects with pointers
    // need their natural alignment, so ask for the slack and round up.
    void* raw = pool_.Alloc(size + alignment - 1);
    if (raw == nullptr) return nullptr;
    uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    address = (address + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    return reinterpret_cast<void*>(address);
}

void TXMLDocument::DeleteTree() {
    delete root_;
    root_ = nullptr;
    current_ = nullptr;
}

void TXMLDocument::FreeParser() {
    if (parser_ != nullptr) {
        XML_ParserFree(static_cast<XML_Parser>(parser_));
        parser_ = nullptr;
    }
}

void TXMLDocument::Reset(bool processNamespaces) {
    FreeParser();
    DeleteTree();
    // A NUL separator joins namespace URI and local name with nothing in
    // between, which is the form every caller's paths are written in.
    XML_Parser parser = processNamespaces ? XML_ParserCreateNS(nullptr, '\0') : XML_ParserCreate(nullptr);
    parser_ = parser;
    if (parser == nullptr) return;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &TXMLDocument::OnStartElement, &TXMLDocument::OnEndElement);
    XML_SetCharacterDataHandler(parser, &TXMLDocument::OnCharacterData);
}

int TXMLDocument::ParseBytes(const char* data, int length, bool isFinal) {
    XML_Parser parser = static_cast<XML_Parser>(parser_);
    if (parser == nullptr) {
        // Never reset, already finished, or the parser could not be made.
        errorCode_ = XML_ERROR_NO_MEMORY;
        return XML_STATUS_ERROR;
    }
    int status = XML_Parse(parser, data, length, isFinal ? 1 : 0);
    errorCode_ = status == XML_STATUS_OK ? 0 : static_cast<int>(XML_GetErrorCode(parser));
    return status;
}

int TXMLDocument::ParseChunk(const char* chunk) {
    if (chunk == nullptr) chunk = "";
    return ParseBytes(chunk, static_cast<int>(std::strlen(chunk)), false);
}

int TXMLDocument::FinishParse() {
    int status = ParseBytes("", 0, true);
    FreeParser();
    return status;
}

int TXMLDocument::Parse(const char* text, bool processNamespaces) {
    Reset(processNamespaces);
    int status = ParseChunk(text);
    if (status == XML_STATUS_OK) status = FinishParse();
    if (status != XML_STATUS_OK && g_debugLevel.load() >= 3) {
        TDebugLogLock lock;
        DebugPrint("XML Parse failed: %s", GetErrorString());
    }
    return status;
}

bool TXMLDocument::LoadFromFile(const char* path) {
    if (path == nullptr) return false;
    FILE* file = FOpenUTF8(path, "r");
    if (file == nullptr) return false;
    Reset(true);
    // CR LF line ends need no translation here: the parser itself reads CR LF
    // and a lone CR as LF.
    char buffer[kFileChunk];
    int status = XML_STATUS_OK;
    for (;;) {
        size_t got = std::fread(buffer, 1, kFileChunk, file);
        if (got == 0) break;
        // The piece goes in with its exact length: a NUL byte in the file is
        // not XML and fails the parse instead of silently cutting the text.
        status = ParseBytes(buffer, static_cast<int>(got), false);
        if (status != XML_STATUS_OK) break;
    }
    bool readFailed = std::ferror(file) != 0;
    int chunkError = errorCode_;
    int finished = FinishParse();
    if (status == XML_STATUS_OK)
        status = finished;
    else
        errorCode_ = chunkError;
    std::fclose(file);
    return status == XML_STATUS_OK && !readFailed;
}

const char* TXMLDocument::GetErrorString() const {
    if (errorCode_ == 0) return "";
    const XML_LChar* text = XML_ErrorString(static_cast<XML_Error>(errorCode_));
    return text != nullptr ? text : "";
}

TXMLElement* TXMLDocument::FindElementByPath(const char* path) const { return FindElement(nullptr, path); }

TXMLElement* TXMLDocument::FindElement(TXMLElement* start, const char* path) const {
    if (root_ == nullptr || path == nullptr) return nullptr;
    TXMLElement* element = start;
    const char* part = path;
    for (;;) {
        const char* end = std::strchr(part, '\\');
        size_t length = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
        if (length == 0 || length >= static_cast<size_t>(kMaxPathPart)) return nullptr;
        if (element == nullptr) {
            if (!ASCIIEqualsNoCase(root_->name.text, root_->name.length, part, static_cast<int>(length)))
                return nullptr;
            element = root_;
        } else {
            element = FirstChildNamed(*element, part, static_cast<int>(length));
            if (element == nullptr) return nullptr;
        }
        if (end == nullptr) return element;
        part = end + 1;
    }
}

TXMLElement* TXMLDocument::AddElement(TXMLElement* parent, const char* name, const char* text,
                                      const char** attributes) {
    if (root_ == nullptr) {
        root_ = new (this) TXMLElement(this, nullptr, name, text, attributes);
        return root_;
    }
    if (parent == nullptr) parent = root_;
    return parent->AddChild(name, text, attributes);
}

CStr TXMLDocument::WriteToString() const {
    if (root_ == nullptr) return CStr();
    CStr out;
    out.Reserve(root_->GetSerializedSize() + 20);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
    root_->WriteTo(out);
    return out;
}

bool TXMLDocument::SaveToFile(const char* path) const {
    if (path == nullptr) return false;
    FILE* file = FOpenUTF8(path, "w");
    if (file == nullptr) return false;
    CStr text = WriteToString();
    size_t length = static_cast<size_t>(text.Len());
    bool written = std::fwrite(static_cast<const char*>(text), 1, length, file) == length;
    // A full disk often shows only when the buffered data is flushed.
    bool closed = std::fclose(file) == 0;
    return written && closed;
}

// ---- Parser handlers ------------------------------------------------------

void TXMLDocument::OnStartElement(void* userData, const char* name, const char** attributes) {
    auto* document = static_cast<TXMLDocument*>(userData);
    TXMLElement* element = new (document) TXMLElement(document, document->current_, name, nullptr, attributes);
    if (element == nullptr) {
        // Out of memory: stop rather than build a tree with holes in it.
        XML_StopParser(static_cast<XML_Parser>(document->parser_), XML_FALSE);
        return;
    }
    if (document->current_ != nullptr)
        document->current_->children.AddTail(element);
    else
        document->root_ = element;
    document->current_ = element;
}

void TXMLDocument::OnEndElement(void* userData, const char* /*name*/) {
    auto* document = static_cast<TXMLDocument*>(userData);
    if (document->current_ != nullptr) document->current_ = document->current_->parent;
}

void TXMLDocument::OnCharacterData(void* userData, const char* data, int length) {
    auto* document = static_cast<TXMLDocument*>(userData);
    if (document->current_ != nullptr) document->current_->AppendText(data, length);
}
