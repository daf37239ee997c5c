/*
 * Runs expat over a string in bounded pieces, always with namespace processing, and passes the
 * results to the caller's handlers.
 */
#include "foundation/xml/ExpatPieces.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kPiece = 64 * 1024;

}  // namespace

bool ParseExpatInPieces(const char* text, void* userData, XML_StartElementHandler onStart, XML_EndElementHandler onEnd,
                        XML_CharacterDataHandler onText, XML_Parser* running) {
  // The NUL separator makes expat join namespace URI and local name with nothing between them.
  XML_Parser parser = XML_ParserCreateNS(nullptr, '\0');
  if (parser == nullptr) return false;
  *running = parser;
  XML_SetUserData(parser, userData);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  const size_t length = std::strlen(text);
  size_t done = 0;
  int status = XML_STATUS_OK;
  do {
    const size_t piece = std::min(length - done, kPiece);
    const bool last = done + piece == length;
    status = XML_Parse(parser, text + done, static_cast<int>(piece), last ? 1 : 0);
    done += piece;
  } while (status == XML_STATUS_OK && done < length);
  XML_ParserFree(parser);
  *running = nullptr;
  // A handler's XML_StopParser also ends the loop with another status, giving false.
  return status == XML_STATUS_OK;
}
