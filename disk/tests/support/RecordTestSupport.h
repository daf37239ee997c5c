// Reading back the records that write their own XML-RPC value text (listings,
// operation reports), and wrapping that text for Python's xmlrpc.client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/xml/TXMLDocument.h"

namespace disktest {

// A new Record read from the content of a value element ("<struct>...",
// "<array>..."); fails the test when the text does not parse.
template <class Record>
std::unique_ptr<Record> ReadRecord(const std::string& valueContent) {
  TXMLDocument xml;
  const std::string document = "<value>" + valueContent + "</value>";
  EXPECT_EQ(xml.Parse(document.c_str(), false), 1) << document;
  auto record = std::make_unique<Record>();
  record->DeserializeFrom(xml.GetRoot());
  return record;
}

// The value content as the one result of a method response.
inline std::string AsMethodResponse(const std::string& valueContent) {
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + valueContent +
         "</value></param></params></methodResponse>";
}

}  // namespace disktest
