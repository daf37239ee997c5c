/*
 * Turns an OVException chain into one XML text and back. AppendXML writes an exception's params
 * and frames, then calls itself for the nested one, all into the same string. ReadException
 * mirrors that descent over a parsed tree, and FromXML and FromElement check the root before
 * handing over to it. The two sides agree by the name and type attributes of each param, so a
 * change to either in the writer needs the same change in the reader.
 */
#include "rpc/TXRException.h"

#include <strings.h>

#include <cstring>

#include "foundation/xml/TXMLDocument.h"
#include "foundation/strings/TamberText.h"
#include "rpc/TXRValue.h"

namespace {

// Real chains are a few exceptions long; the limit keeps a broken or hostile
// peer from exhausting the stack of the reading thread.
constexpr int kMaxNesting = 64;

// name goes in unencoded, so it must be a plain literal; only value passes through XMLEncode,
// which keeps quotes and angle brackets in it from ending the attribute.
void AppendStringParam(CStr& out, const char* name, const CStr& value) {
    out.AppendFormat("<param type=\"string\" name=\"%s\" value=\"", name);
    out.AppendCStr(XMLEncode(value));
    out += "\" />";
}

void AppendIntParam(CStr& out, const char* name, int value) {
    out.AppendFormat("<param type=\"int\" name=\"%s\" value=\"%d\" />", name, value);
}

void AppendFrame(CStr& out, const OVStackFrame& frame) {
    out += "<frame file=\"";
    out.AppendCStr(XMLEncode(frame.file));
    out.AppendFormat("\" line=\"%d\" function=\"", frame.line);
    out.AppendCStr(XMLEncode(frame.function));
    out += "\" />";
}

// Reads one exception and, by recursion, those nested in it. depth is 0 for the outermost, so
// depths 0 to 64 pass, 65 exceptions in all, and the next one throws.
OVException ReadException(const TXMLElement* element, int depth) {
    if (depth > kMaxNesting) OV_THROW(xXMLParseFailed, "exception nested too deeply");

    // Fields whose param is absent keep the values they have here.
    OVException result(0);
    if (const TXMLElement* params = element->FindChild("params")) {
        auto& children = const_cast<TXMLElement*>(params)->children;
        for (TXMLElement* param = children.GetFirst(); param != nullptr; param = children.GetNext(param)) {
            const char* name = param->GetAttribute("name", "");
            const char* type = param->GetAttribute("type", "");
            const char* value = param->GetAttribute("value", "");
            const bool isInt = strcmp(type, "int") == 0;
            const bool isString = strcmp(type, "string") == 0;
            // Name and type must both match exactly; unknown names are skipped, and of two params
            // with the same name and type the later one wins.
            if (strcmp(name, "code") == 0 && isInt) {
                result.code = TXRValue::ParseInt(value);
            } else if (strcmp(name, "codeString") == 0 && isString) {
                result.codeString = value;
            } else if (strcmp(name, "errorDetails") == 0 && isString) {
                result.errorDetails = value;
            } else if (strcmp(name, "exceptionActivityID") == 0 && isInt) {
                result.exceptionActivityID = TXRValue::ParseInt(value);
            } else if (strcmp(name, "exceptionTime") == 0 && strcmp(type, "long") == 0) {
                result.exceptionTime = TXRValue::ParseInt64(value);
            } else if (strcmp(name, "resultCode") == 0 && isInt) {
                result.resultCode = TXRValue::ParseInt(value);
            } else if (strcmp(name, "headers") == 0 && isString) {
                result.headers = value;
            } else if (strcmp(name, "body") == 0 && isString) {
                result.body = value;
            } else if (strcmp(name, "serverCode") == 0 && isString) {
                result.serverCode = value;
            } else if (strcmp(name, "serverMessage") == 0 && isString) {
                result.serverMessage = value;
            } else if (strcmp(name, "serverTime") == 0 && isString) {
                result.serverTime = value;
            }
        }
    }

    if (const TXMLElement* frames = element->FindChild("stackFrames")) {
        bool first = true;
        auto& children = const_cast<TXMLElement*>(frames)->children;
        for (TXMLElement* frame = children.GetFirst(); frame != nullptr; frame = children.GetNext(frame)) {
            const char* file = frame->GetAttribute("file", "");
            const int line = TXRValue::ParseInt(frame->GetAttribute("line", "0"));
            const char* function = frame->GetAttribute("function", "");
            // The writer puts the origin first, so position alone tells it apart: of frames A, B,
            // C, A fills result.frame, then B and C go to AddContext in that order.
            if (first) {
                result.frame.file = file;
                result.frame.line = line;
                result.frame.function = function;
                first = false;
            } else {
                result.AddContext(file, line, function);
            }
        }
    }

    const TXMLElement* nested = TXMLElement::FindChild(element->FindChild("nestedException"), "exception");
    // The inner exception is read completely, with everything nested in it, before the outer one
    // takes it.
    if (nested != nullptr) result.SetNestedException(new OVException(ReadException(nested, depth + 1)));
    return result;
}

}  // namespace

// Appends to out without clearing it, which lets the nested call write into the middle of its
// parent's element.
void TXRException::AppendXML(const OVException& exception, CStr& out, bool withFrames) {
    out += "<exception><params>";
    AppendIntParam(out, "code", exception.code);
    AppendStringParam(out, "codeString", exception.codeString);
    AppendStringParam(out, "errorDetails", exception.errorDetails);
    AppendIntParam(out, "exceptionActivityID", exception.exceptionActivityID);
    // The full 64-bit time: a 32-bit field would end in 2038.
    out.AppendFormat("<param type=\"long\" name=\"exceptionTime\" value=\"%I64d\" />", exception.exceptionTime);
    AppendIntParam(out, "resultCode", exception.resultCode);
    AppendStringParam(out, "headers", exception.headers);
    AppendStringParam(out, "body", exception.body);
    AppendStringParam(out, "serverCode", exception.serverCode);
    AppendStringParam(out, "serverMessage", exception.serverMessage);
    AppendStringParam(out, "serverTime", exception.serverTime);
    out += "</params><stackFrames>";
    // The walk starts at the frame held inside the exception and follows next. withFrames is
    // tested in the loop condition, so the stackFrames tags are written either way.
    for (const OVStackFrame* frame = &exception.frame; withFrames && frame != nullptr; frame = frame->next)
        AppendFrame(out, *frame);
    out += "</stackFrames>";
    if (exception.nestedException != nullptr) {
        out += "<nestedException>";
        // Passing withFrames on keeps the choice the same for the whole chain; with the default,
        // inner exceptions would show their frames again.
        AppendXML(*exception.nestedException, out, withFrames);
        out += "</nestedException>";
    }
    out += "</exception>";
}

CStr TXRException::ToXML(const OVException& exception) {
    CStr out;
    AppendXML(exception, out);
    return out;
}

CStr TXRException::ToFaultXML(const OVException& exception) {
    CStr out;
    AppendXML(exception, out, false);
    return out;
}

OVException TXRException::FromXML(const char* text) {
    TXMLDocument document;
    if (document.Parse(text, true) != 1)
        OV_THROW_FORMAT(xXMLParseFailed, "error parsing exception: %s", document.GetErrorString());
    return FromElement(document.GetRoot());
}

OVException TXRException::FromElement(const TXMLElement* exceptionElement) {
    // The root's name is matched ignoring case, and null is tested before the name is read.
    if (exceptionElement == nullptr || strcasecmp(exceptionElement->name.text, "exception") != 0)
        OV_THROW(xXMLParseFailed, "exception element not found");
    return ReadException(exceptionElement, 0);
}
