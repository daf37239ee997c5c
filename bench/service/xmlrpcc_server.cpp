// xmlrpc-c's Abyss server answering the two benchmarked methods on
// 127.0.0.1 and the port given, with keep-alive and as many connections as
// the benchmark opens.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

namespace {

// Registers two methods that return fixed strings and serves them over HTTP until the process is
// ended, so the measured cost is the library's own request handling.
class PingMethod : public xmlrpc_c::method {
 public:
  void execute(const xmlrpc_c::paramList&, xmlrpc_c::value* const result) override {
    *result = xmlrpc_c::value_string("pong");
  }
};

// The constant empty string stands for a poll that finds no events; there is no queue behind it.
class GetEventsMethod : public xmlrpc_c::method {
 public:
  void execute(const xmlrpc_c::paramList&, xmlrpc_c::value* const result) override {
    *result = xmlrpc_c::value_string("");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  xmlrpc_c::registry registry;
  // The registry takes ownership of the method objects, so they are not deleted here.
  registry.addMethod("Ping", new PingMethod);
  registry.addMethod("GetEvents", new GetEventsMethod);
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const sockaddr* bound = reinterpret_cast<const sockaddr*>(&address);
  const socklen_t boundLength = sizeof(address);
  // The server keeps only a pointer to the registry, which therefore has to be declared first and
  // outlive it. 64 connections leave room for the largest run of 50.
  xmlrpc_c::serverAbyss server(xmlrpc_c::serverAbyss::constrOpt()
                                   .registryP(&registry)
                                   .sockAddrP(bound)
                                   .sockAddrLen(boundLength)
                                   .uriPath("/xmlrpc")
                                   .maxConn(64)
                                   .maxConnBacklog(128)
                                   .keepaliveMaxConn(1000000)
                                   .keepaliveTimeout(30)
                                   .logFileName("/dev/null"));
  // Blocks while serving; the benchmark ends it with SIGTERM.
  server.run();
  return 0;
}
