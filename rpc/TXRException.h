// TXRException: the XML form of an OVException, in which a fault carries the
// service's exception to the monitor (as the fault string) and which the
// service's exception events and some manager results carry as well.
//
//   <exception><params><param type="int" name="code" value="9" />...
//   </params><stackFrames><frame file="..." line="12" function="..." />...
//   </stackFrames>[<nestedException><exception>...</exception>
//   </nestedException>]</exception>
//
// All on one line; every string value XML-encoded. Stateless; any thread.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"

class TXMLElement;

class TXRException {
public:
    // The exception's XML form, nested exceptions included. Never throws.
    static CStr ToXML(const OVException& exception);
    // withFrames false leaves the stackFrames element empty.
    static void AppendXML(const OVException& exception, CStr& out, bool withFrames = true);
    // The form a fault carries to a client: every param, but no frames in
    // the whole chain. The service's source paths, lines and functions are
    // for its own debug log; a client rebuilds the same codes and texts.
    static CStr ToFaultXML(const OVException& exception);

    // Rebuilds an exception from its XML form: the params by their name
    // attribute (a param whose type attribute is not the expected one is
    // ignored), the first frame as the origin and the others as added
    // locations, the nested exception from the "exception" child of
    // "nestedException". Text that does not parse, or whose root is not an
    // exception element, throws 10 xXMLParseFailed; so does a chain nested
    // more deeply than any real one.
    static OVException FromXML(const char* text);
    static OVException FromElement(const TXMLElement* exceptionElement);
};
