// Helpers shared by the XML-RPC tests: parsing snippets, checking the code
// and message of a thrown OVException, and running Python's standard
// xmlrpc.client as an independent peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/TestEnv.h"
#include "rpc/TXRValue.h"

namespace rpctest {

inline std::string Str(const CStr& text) { return std::string(static_cast<const char*>(text), static_cast<size_t>(text.Len())); }

// Reads a value from an XML snippet such as "<value><int>5</int></value>".
inline std::unique_ptr<TXRValue> ReadValue(const std::string& xml) {
    TXMLDocument document;
    if (document.Parse(xml.c_str(), false) != 1) {
        ADD_FAILURE() << "snippet does not parse: " << xml;
        return nullptr;
    }
    return std::unique_ptr<TXRValue>(TXRValue::Deserialize(document.GetRoot()));
}

inline std::string Written(const TXRValue& value) {
    CStr out;
    value.SerializeTo(out);
    return Str(out);
}

// Runs f and expects an OVException with code and, when message is not
// null, exactly that message.
template <class F>
void ExpectOVError(F&& f, int code, const char* message, const std::string& what = "") {
    try {
        f();
        ADD_FAILURE() << what << ": no exception, expected code " << code;
    } catch (const OVException& e) {
        EXPECT_EQ(e.GetCode(), code) << what << ": " << static_cast<const char*>(e.GetErrorDetails());
        if (message != nullptr) {
            EXPECT_STREQ(static_cast<const char*>(e.GetErrorDetails()), message) << what;
        }
    }
}

// Runs a Python 3 script with one file argument; returns its standard output
// (UTF-8). The test is skipped when python3 is missing.
inline testenv::CommandResult RunPython(const std::string& script, const std::string& fileArgument) {
    testenv::TempDir dir;
    const std::string scriptPath = dir.file("peer.py");
    testenv::WriteWholeFile(scriptPath, script);
    return testenv::RunCommand("PYTHONIOENCODING=utf-8 python3 " + testenv::ShellQuote(scriptPath) + " " +
                               testenv::ShellQuote(fileArgument) + " 2>&1");
}

}  // namespace rpctest
