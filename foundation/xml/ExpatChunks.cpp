/*
 * Feeds a string to a temporary expat parser in bounded chunks, with the caller's handlers
 * receiving the content as it is parsed.
 */
#include "foundation/xml/ExpatChunks.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

bool ParseExpatInChunks(const char* text, void* userData, XML_StartElementHandler onStart, XML_EndElementHandler onEnd,
                        XML_CharacterDataHandler onText, XML_Parser* running, bool processNamespaces) {
  XML_Parser parser = processNamespaces ? XML_ParserCreateNS(nullptr, '\0') : XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  *running = parser;
  XML_SetUserData(parser, userData);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  const size_t length = std::strlen(text);
  size_t done = 0;
  int status = XML_STATUS_OK;
  // Runs at least once, so empty text still gets a final call, which expat rejects. 150000 bytes
  // go as 65536, 65536 and 18928, only the third final.
  do {
    const size_t chunk = std::min(length - done, kChunk);
    const bool last = done + chunk == length;
    status = XML_Parse(parser, text + done, static_cast<int>(chunk), last ? 1 : 0);
    done += chunk;
  } while (status == XML_STATUS_OK && done < length);
  XML_ParserFree(parser);
  *running = nullptr;
  return status == XML_STATUS_OK;
}
