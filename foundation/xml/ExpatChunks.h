// Answers read straight into their own structures by expat, set up as the
// generic XML reader sets it up, and fed a chunk at a time.
#pragma once

#include <expat.h>

// Parses the NUL-terminated text with namespace processing, the namespace
// URI and the local name joined directly (so that the handlers see the
// names the generic reader gives), in chunks of 64 KiB: the parser copies
// what it is given into a buffer of its own, and a whole answer of many
// megabytes would be fresh memory to fault in at every answer. userData
// goes to the handlers; *running is the parser while it runs, for a
// handler's XML_StopParser. True when the whole text parsed and no handler
// stopped the parser. Without processNamespaces the handlers see the names
// as written ("prefix:local") and the xmlns attributes, as the generic
// reader does when parsing without namespaces.
bool ParseExpatInChunks(const char* text, void* userData, XML_StartElementHandler onStart, XML_EndElementHandler onEnd,
                        XML_CharacterDataHandler onText, XML_Parser* running, bool processNamespaces = true);
