// A GNTP listener's answer as the monitor's notification thread reads it from
// whatever program answers on localhost's GNTP port: any bytes, then the end
// of the connection.
//
// Input: the bytes the listener sends. Checked beyond the sanitizers: the
// answer is 0 or -1; an answer whose first line starts "GNTP/1.0 -ERROR" is
// -1, and one with a line longer than the bound is -1.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "monitor/app/GrowlNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket buffer takes the whole input; longer ones say nothing more.
  if (size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fuzz::Fail("no socket pair");
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) fuzz::Fail("cannot feed the answer");
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);
  const int result = GntpReadAnswer(pair[0], nullptr);
  close(pair[0]);
  close(pair[1]);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(result == 0 || result == -1, "an answer that is neither 0 nor -1");
  if (bytes.compare(0, 15, "GNTP/1.0 -ERROR") == 0) FUZZ_CHECK(result == -1, "an error answer taken as success");
  const size_t firstEnd = bytes.find('\n');
  std::string first = bytes.substr(0, firstEnd);
  std::erase(first, '\r');
  if (first.size() > kMaxGntpLine) FUZZ_CHECK(result == -1, "an endless first line taken as an answer");
  return 0;
}
