// TXRValue: one typed value of the XML-RPC dialect spoken between the
// monitor and the service.
//
// The dialect differs from plain XML-RPC: 64-bit integers and 32-bit longs
// travel as strings with the prefixes "_i8:" and "_li:", element names are
// read without regard to ASCII case, doubles are written but refused when
// read, and date-time, base64 and nil do not exist.
//
// A value owns its struct or array payload and deletes it (with every value
// inside, recursively) when it goes. Values take no locks: one thread builds
// and reads a value at a time. Failures are OVException codes 87
// xNotSupported, 115 xValueTypeMismatch and 10 xXMLParseFailed.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class TXMLElement;
class TXRStruct;
class TXRValueArray;
class TamberStringArray;

// The 32-bit "long" payload. C++ on this platform has no 32-bit type distinct
// from int, so a long value is asked for by this small wrapper.
struct TXRLong {
    int32 value;
};

class TXRValue {
public:
    // Type codes; they also appear in the type-mismatch message.
    enum Type {
        kBool = 1,
        kInt = 2,
        kLong = 3,
        kInt64 = 4,
        kDouble = 5,
        kString = 6,
        kStruct = 7,
        kArray = 8,
    };

    explicit TXRValue(bool value);
    explicit TXRValue(int value);
    explicit TXRValue(TXRLong value);
    explicit TXRValue(int64 value);
    // A copy of text; null counts as the empty text.
    explicit TXRValue(const char* text);
    // Takes ownership of the struct (null is taken as a new empty struct).
    explicit TXRValue(TXRStruct* value);
    // Takes ownership of the array (null is taken as a new empty array).
    explicit TXRValue(TXRValueArray* value);
    // A new array holding one string value per element of strings, in order.
    explicit TXRValue(const TamberStringArray& strings);
    // Deletes the struct or array payload with everything inside it.
    virtual ~TXRValue();

    TXRValue(const TXRValue&) = delete;
    TXRValue& operator=(const TXRValue&) = delete;

    // Appends the typed element of the value ("<int>5</int>", "<struct>...",
    // no surrounding value element). A type code outside 1 to 8 throws 87.
    virtual void SerializeTo(CStr& out) const;

    int GetType() const { return type_; }

    // Returns when the type code is expected; else throws 115
    // "Incorrect type - expected=%d actual=%d".
    void VerifyType(int expected) const;

    // Typed getters; each throws 115 when the value has another type.
    bool GetBool() const;
    int GetInt() const;
    int64 GetInt64() const;
    CStr GetString() const;
    // The owned payload: it stays the value's and goes with it.
    TXRStruct* GetStruct() const;
    TXRValueArray* GetArray() const;

    // Appends a copy of every element's text to out and returns the element
    // count. The value must be an array of strings, else 115 (nothing is
    // appended then).
    int ToStringArray(TamberStringArray& out) const;

    // A new value read from a parameter element or a value element; the
    // caller owns it. Malformed input throws 10 or 87; nothing is kept then.
    static TXRValue* Deserialize(const TXMLElement* element);

    // Scalar readers straight from the XML (stepping into a value child when
    // there is one); the first three throw 10 when the element holds no
    // scalar of their kind. StringFromValueXml never fails.
    static int IntFromValueXml(const TXMLElement* element);
    static int64 Int64FromValueXml(const TXMLElement* element);
    static bool BoolFromValueXml(const TXMLElement* element);
    static CStr StringFromValueXml(const TXMLElement* element);

    // The element of a parameter or value element that holds the typed
    // child: its "value" child when it has one, else the element itself.
    static const TXMLElement* StepIntoValue(const TXMLElement* element);

    // Decimal conversion as the C library reads numbers: leading white
    // space and a sign, digits up to the first other character, 0 when there
    // are none. Out-of-range texts give the conversion's saturated result,
    // cut to 32 bits for ParseInt.
    static int ParseInt(const char* text);
    static int64 ParseInt64(const char* text);

private:
    static TXRValue* DeserializeAt(const TXMLElement* element, int depth);
    friend class TXRStruct;

    int type_;
    CStr string_;
    bool bool_ = false;
    int int_ = 0;
    int32 long_ = 0;
    int64 int64_ = 0;
    double double_ = 0.0;
    TXRStruct* struct_ = nullptr;
    TXRValueArray* array_ = nullptr;
};
