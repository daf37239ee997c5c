// The XML document model: a tree of elements built over expat.
//
// Every element, attribute and string of a document lives in the document's
// own block pool; element and attribute names are interned once per
// document. Nothing is freed before the document is destroyed, so callers
// use one short-lived document per text. Element pointers stay valid until
// the document is reset (a new parse) or destroyed.
//
// Elements are found by paths of names separated by backslashes; with
// namespace processing a namespaced name is the namespace URI followed
// directly by the local name ("http://s3.amazonaws.com/doc/2006-03-01/Key").
//
// The writer's output form is relied on byte for byte by the settings files
// and the XML-RPC peers: the declaration, a line feed before every opening
// tag and before the closing tag of an element that has children, no
// indentation, no self-closing tags, no line end after the root.
//
// Thread rule: a document and everything in it is used by one thread at a
// time; separate documents are independent. Nothing here throws: a parse
// reports failure through its status and GetErrorString.
#pragma once

#include <cstddef>

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"

class TXMLDocument;
class TXMLElement;

// A text held by an element or attribute: UTF-8 in the document's pool,
// NUL-terminated. Never null: an absent text is the shared "".
struct TXMLString {
    // The one shared empty text.
    static constexpr char kEmpty[1] = {0};

    int length = 0;
    const char* text = kEmpty;

    // True when s is not null and has exactly these bytes (case-sensitive).
    bool Equals(const char* s) const;
    bool NotEquals(const char* s) const { return !Equals(s); }
    bool IsEmpty() const { return text[0] == 0; }
    // A copy of the text.
    CStr ToCStr() const;
};

// One attribute of an element; lives in the document's pool.
class TXMLAttribute : public TamberListLinks<TXMLAttribute> {
public:
    // Interns name and copies value (unchanged) into the document's pool.
    TXMLAttribute(TXMLDocument* document, const char* name, const char* value);

    // Appends " name=\"value\"", the value XML-encoded where it needs it.
    void WriteTo(CStr& out) const;
    // name length + value length + 4.
    int GetSerializedSize() const;

    // Placement in the document's pool; null when the pool has no memory
    // (the new-expression then yields null). Deleting returns nothing.
    static void* operator new(size_t size, TXMLDocument* document) noexcept;
    static void operator delete(void*, TXMLDocument*) noexcept {}
    static void operator delete(void*) noexcept {}

    TXMLString name;   // interned
    TXMLString value;  // a private copy
};

// One element; lives in the document's pool and owns its attributes and
// children. Name, parent and the two lists are read directly; callers walk
// the lists with TamberList's GetFirst / GetNext (EndIteration when leaving
// early).
class TXMLElement : public TamberListLinks<TXMLElement> {
public:
    // Interns name, copies text (text that is not valid UTF-8 is taken to be
    // in the ANSI code page and converted first) and adds one attribute per
    // name/value pair of attributes, in order. attributes is null or pairs
    // of pointers ended by a null in a name or a value place. Does not link
    // the element into parent's children (AddChild and the document do).
    TXMLElement(TXMLDocument* document, TXMLElement* parent, const char* name, const char* text,
                const char** attributes);
    // Runs the destructors of the whole subtree (without recursion, so that
    // deeply nested input cannot exhaust the stack). No memory goes back to
    // the pool.
    ~TXMLElement();

    TXMLElement(const TXMLElement&) = delete;
    TXMLElement& operator=(const TXMLElement&) = delete;

    // A new last child in the same document; null when the pool has no memory.
    TXMLElement* AddChild(const char* name, const char* text, const char** attributes);

    // The first child whose name equals name ignoring ASCII case, or null.
    TXMLElement* FindChild(const char* name) const;
    // The same, for a parent that may be null (then the result is null).
    static TXMLElement* FindChild(const TXMLElement* parent, const char* name);

    // The value of the first attribute whose name equals name ignoring ASCII
    // case, else defaultValue (which may be null).
    const char* GetAttribute(const char* name, const char* defaultValue) const;

    // All character data of the element, in document order; never null.
    const char* GetText() const { return text.text; }

    // Appends character data (the parser's way of filling the text).
    void AppendText(const char* data, int length);

    // Appends the element and its subtree in the writer's form.
    void WriteTo(CStr& out) const;
    // Capacity hint for the writer: over the subtree, name + text + 6 per
    // element and name + value + 4 per attribute.
    int GetSerializedSize() const;

    static void* operator new(size_t size, TXMLDocument* document) noexcept;
    static void operator delete(void*, TXMLDocument*) noexcept {}
    static void operator delete(void*) noexcept {}

    TXMLString name;  // interned
    TXMLString text;
    TXMLElement* parent;       // null for the root
    TXMLDocument* document;    // owner of the pool this element lives in
    TamberList<TXMLAttribute, TNullMutex, 0> attributes;
    TamberList<TXMLElement, TNullMutex, 0> children;

private:
    void WriteOpeningTag(CStr& out) const;
    void WriteClosingTag(CStr& out) const;
};

class TXMLDocument {
public:
    // Empty: no root, no parser, no error.
    TXMLDocument();
    // Frees a parser still present, deletes the tree, the name table and
    // every pool block.
    ~TXMLDocument();

    TXMLDocument(const TXMLDocument&) = delete;
    TXMLDocument& operator=(const TXMLDocument&) = delete;

    // Parses one whole NUL-terminated document into a fresh tree. Returns 1
    // on success, another value (expat's status) on failure; after a failure
    // the tree holds what was built before the error and GetErrorString tells
    // why. A null text is a failed parse. Failures are logged at debug level 3
    // ("XML Parse failed: %s").
    int Parse(const char* text, bool processNamespaces);

    // Parses the file named by a UTF-8 path, with namespace processing, in
    // pieces (the file is never held whole). False when it cannot be opened
    // (the tree is then untouched), cannot be read, or does not parse.
    bool LoadFromFile(const char* path);

    // expat's text for the last failed parse; "" after a successful one.
    const char* GetErrorString() const;

    TXMLElement* GetRoot() const { return root_; }

    // FindElement from the root: the path's first name is the root's.
    TXMLElement* FindElementByPath(const char* path) const;
    // The element the backslash-separated path names below start (from the
    // root when start is null: then the first name must be the root's).
    // Names compare ignoring ASCII case; at each level only the first child
    // of that name is followed. Null when there is none, when a name is
    // empty or 1024 bytes or longer, or when there is no root.
    TXMLElement* FindElement(TXMLElement* start, const char* path) const;

    // A new element: the root while there is none (parent ignored), else the
    // last child of parent, or of the root when parent is null. Null when
    // the pool has no memory.
    TXMLElement* AddElement(TXMLElement* parent, const char* name, const char* text,
                            const char** attributes);

    // The document in the writer's form; "" when there is no root.
    CStr WriteToString() const;
    // Writes WriteToString to the file (LF line ends, old content replaced).
    // False when the file cannot be opened or the write fails.
    bool SaveToFile(const char* path) const;

    // Piecewise parsing, for callers that feed a stream:
    // Reset(ns), then ParseChunk for each NUL-terminated piece while it
    // returns 1, then FinishParse (always: it frees the parser) -> 1 on
    // success. Reset drops the tree; the pool and the name table are kept.
    void Reset(bool processNamespaces);
    int ParseChunk(const char* chunk);
    int FinishParse();

private:
    friend class TXMLElement;
    friend class TXMLAttribute;

    // Pool services for the elements and attributes of this document.
    // A null name or text gives the shared "" (without allocating).
    void InternName(const char* name, TXMLString* out);
    void CopyText(const char* text, TXMLString* out);
    void* AllocObject(size_t size, size_t alignment);

    // The name table: a hash of the interned names with its entry pool.
    struct NameTable;

    int ParseBytes(const char* data, int length, bool isFinal);
    void DeleteTree();
    void FreeParser();

    static void OnStartElement(void* userData, const char* name, const char** attributes);
    static void OnEndElement(void* userData, const char* name);
    static void OnCharacterData(void* userData, const char* data, int length);

    TamberBlockPool pool_;
    NameTable* names_;
    TXMLElement* root_ = nullptr;
    void* parser_ = nullptr;  // XML_Parser, present only during a parse
    TXMLElement* current_ = nullptr;
    int errorCode_ = 0;
};
