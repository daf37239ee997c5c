// A DAVClient that reads its bytes from memory instead of a socket, for the
// harnesses of the local HTTP server: the request loop, head parser and
// body readers run exactly as on a connection, the answers go to a string.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drive/http/DAVClient.h"
#include "drive/http/DAVServer.h"
#include "foundation/strings/TamberText.h"
#include "fuzz/support/FuzzSupport.h"

namespace fuzz {

class FeedConnection : public DAVClient {
 public:
  // The bytes arrive in pieces of at most pieceSize (at least 1); reads give
  // 0 (peer closed) once they are used up. readSize is the handlers' piece.
  FeedConnection(std::string input, int pieceSize, int readSize, bool preload)
      : input_(std::move(input)), pieceSize_(std::max(pieceSize, 1)), readSize_(std::max(readSize, 1)),
        preload_(preload) {}

  int RecvRaw(char* buffer, int maxLength, int, bool) override {
    FUZZ_CHECK(maxLength > 0, "a receive of %d bytes", maxLength);
    const size_t n = std::min({static_cast<size_t>(maxLength), static_cast<size_t>(pieceSize_), input_.size() - used_});
    std::memcpy(buffer, input_.data() + used_, n);
    used_ += n;
    return static_cast<int>(n);
  }
  void SendRaw(const char* data, int length, int) override { output.append(data, static_cast<size_t>(length)); }

  bool WantsRequestBody() override { return preload_ && DAVClient::WantsRequestBody(); }

  void OnPost() override { Read(); }
  void OnPut() override { Read(); }

  // What the handlers read, request by request, and every answer sent.
  std::string bodies;
  std::string output;
  int requests = 0;

 private:
  void Read() {
    ++requests;
    FUZZ_CHECK(headLength <= requestBufferLen && requestBufferLen < requestBufferSize &&
                   requestBuffer[requestBufferLen] == 0,
               "buffer state: head %d, held %d, size %d", headLength, requestBufferLen, requestBufferSize);
    FUZZ_CHECK(IsValidUTF8(GetPath()) && GetPath()[0] == '/', "a path handed on that is no UTF-8 path");
    std::string body;
    if (const char* preloaded = GetPreloadedBody()) {
      FUZZ_CHECK(preloaded[GetContentLength()] == 0, "a preloaded body without its NUL");
      body.assign(preloaded, static_cast<size_t>(GetContentLength()));
    } else {
      std::string piece(static_cast<size_t>(readSize_), 0);
      int length = 0;
      while (GetSocketData(piece.data(), &length, readSize_, 1)) {
        FUZZ_CHECK(length > 0 && length <= readSize_, "a read of %d bytes for %d", length, readSize_);
        body.append(piece.data(), static_cast<size_t>(length));
      }
    }
    if (!IsChunked() && !IsDeflate())
      FUZZ_CHECK(static_cast<int64>(body.size()) <= GetContentLength(), "a body of %zu bytes past its length %lld",
                 body.size(), static_cast<long long>(GetContentLength()));
    bodies += body;
    bodies += '\n';
    SendResponse(200, "text/plain", body.data(), static_cast<int64>(body.size()));
  }

  std::string input_;
  size_t used_ = 0;
  int pieceSize_;
  int readSize_;
  bool preload_;
};

// Serves input through one connection of a server that never listens.
inline void ServeFeed(FeedConnection& connection) {
  DAVServer server;
  server.SetLoggingConnections(false);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  connection.Attach(&server, -1, peer, nullptr);
  connection.RecvIncomingRequest();
  FUZZ_CHECK(server.GetRequestsInProgress() == 0, "requests left in progress");
  FUZZ_CHECK(connection.output.empty() || connection.output.compare(0, 9, "HTTP/1.1 ") == 0,
             "an answer that is no status line");
}

}  // namespace fuzz
