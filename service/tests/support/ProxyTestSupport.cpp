/*
 * Supports the proxy tests with two kinds of peer. Recorder runs a Python script as a child
 * process and talks to it through files in a temporary folder: reply texts go in, a port number
 * and one JSON line per request come out, which ParamsOf can then break down. TransportTarget and
 * ServiceEndpoint first set XDG_RUNTIME_DIR, write a token for a port, then point the process-wide
 * transport there, and reset it when they end. Since that transport and the environment are shared
 * by the whole process, keep one of these objects alive at a time.
 */
#include "service/tests/support/ProxyTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"

namespace proxytest {

namespace {

std::string RecorderScript() { return servicetest::ServiceSourceDir() + "/tests/support/xmlrpc_recorder.py"; }

// The JSON string starting at text[at] (a '"'), decoded; at moves past it.
std::string JsonString(const std::string& text, size_t& at) {
  std::string out;
  ++at;
  while (at < text.size() && text[at] != '"') {
    char c = text[at++];
    if (c != '\\') {
      out += c;
      continue;
    }
    c = text[at++];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        const unsigned code = static_cast<unsigned>(std::stoul(text.substr(at, 4), nullptr, 16));
        at += 4;
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      // An escaped quote, backslash or slash stands for itself.
      default: out += c;
    }
  }
  ++at;
  return out;
}

// The value of key in one flat JSON object line of strings.
std::string JsonField(const std::string& line, const std::string& key) {
  // The search text includes the colon and one space, so the line must be written with that
  // spacing. A quote inside a value is escaped, so a body that mentions the key does not match.
  const std::string quoted = "\"" + key + "\": ";
  size_t at = line.find(quoted);
  // A missing key and an empty value look the same to the caller.
  if (at == std::string::npos) return "";
  at += quoted.size();
  return JsonString(line, at);
}

}  // namespace

// Returns an empty list when the body does not parse or has no params element, so a test cannot
// tell these from a call without parameters.
std::vector<SentParam> ParamsOf(const std::string& body) {
  std::vector<SentParam> params;
  TXMLDocument document;
  if (document.Parse(body.c_str(), true) != 1) return params;
  TXMLElement* list = TXMLElement::FindChild(document.GetRoot(), "params");
  if (list == nullptr) return params;
  for (TXMLElement* p = list->children.GetFirst(); p != nullptr; p = list->children.GetNext(p)) {
    SentParam param;
    param.name = p->GetAttribute("name", "");
    TXMLElement* value = TXMLElement::FindChild(p, "value");
    TXMLElement* typed = value != nullptr ? value->children.GetFirst() : nullptr;
    if (typed != nullptr) {
      // Only the first child is wanted, so the iteration GetFirst began is ended here instead of
      // running to its end.
      value->children.EndIteration();
      param.kind = typed->name.text;
      param.text = typed->GetText();
    } else {
      // XML-RPC reads a value without a type element as a string.
      param.kind = "string";
      param.text = value != nullptr ? value->GetText() : "";
    }
    // Only the kind changes: "_i8:5" is reported as int64, and its text keeps the prefix.
    if (param.kind == "string" && param.text.rfind("_i8:", 0) == 0) param.kind = "int64";
    params.push_back(param);
  }
  return params;
}

std::string Describe(const std::vector<SentParam>& params) {
  std::string out;
  for (const SentParam& p : params) out += (out.empty() ? "" : " ") + p.name + ":" + p.kind;
  return out;
}

Recorder::Recorder() {
  // The replies folder has to exist before the first Answer writes into it.
  testenv::RunCommand("mkdir -p " + testenv::ShellQuote(dir_.file("replies")));
  process_ = std::make_unique<servicetest::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", RecorderScript(), dir_.path()},
      std::vector<std::string>{"PYTHONDONTWRITEBYTECODE=1"}, dir_.path());
  // Ends early if the script dies, so a failed start does not cost the full 60 seconds. The port
  // file is therefore checked again below; without it port_ stays 0 and ok() is false.
  servicetest::WaitUntil([&] { return access(dir_.file("port").c_str(), F_OK) == 0 || !process_->Running(); }, 60);
  if (access(dir_.file("port").c_str(), F_OK) == 0) port_ = std::stoi(testenv::ReadWholeFile(dir_.file("port")));
}

void Recorder::Answer(const std::string& method, const std::string& text) {
  // A release file left by an earlier hold must go before the new reply is in place, or it would
  // still count for this one.
  if (text == "HOLD") std::remove(dir_.file("release").c_str());
  testenv::WriteWholeFile(dir_.file("replies/" + method), text);
}

void Recorder::AnswerHeld(const std::string& method, const std::string& text) {
  testenv::WriteWholeFile(dir_.file("replies/" + method + ".held"), text);
}

void Recorder::Release() { testenv::WriteWholeFile(dir_.file("release"), "1"); }

// Removes the reply alone; a text stored by AnswerHeld stays on disk.
void Recorder::Forget(const std::string& method) { std::remove(dir_.file("replies/" + method).c_str()); }

// Reads the file anew on each call, so the result is a snapshot in the order of the lines. No file
// means no requests yet.
std::vector<Recorded> Recorder::Requests() const {
  std::vector<Recorded> out;
  if (access(dir_.file("requests.jsonl").c_str(), F_OK) != 0) return out;
  std::istringstream lines(testenv::ReadWholeFile(dir_.file("requests.jsonl")));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    out.push_back({JsonField(line, "method"), JsonField(line, "body"), JsonField(line, "authorization")});
  }
  return out;
}

void Recorder::ClearRequests() { std::remove(dir_.file("requests.jsonl").c_str()); }

std::string Response(const std::string& params) {
  return "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
}

// Name and value go in as they are, because value may hold elements; the caller escapes plain
// text.
std::string Param(const std::string& name, const std::string& value) {
  return "<param name=\"" + name + "\"><value>" + value + "</value></param>";
}

std::string Value(const std::string& kind, const std::string& text) {
  return "<" + kind + ">" + text + "</" + kind + ">";
}

std::string Serialized(const TXRDirectlySerializable& object) {
  CStr out;
  object.SerializeTo(out);
  return static_cast<const char*>(out);
}

std::string LastFunction(const OVException& e) {
  const OVStackFrame* frame = &e.GetFirstFrame();
  while (frame->next != nullptr) frame = frame->next;
  return static_cast<const char*>(frame->function);
}

std::string FaultResponse(const OVException& exception) {
  TXRMethodResponse response;
  response.SetFaultFromException(exception);
  return static_cast<const char*>(response.GetOutput());
}

// runtime_ is declared before env_, so the folder exists before the variable names it and outlasts
// it at the end. The body relies on the variable being set already, since ServiceRuntimeDirectory
// is asked for the token's place.
TransportTarget::TransportTarget(int port) : env_("XDG_RUNTIME_DIR", runtime_.path()), port_(port) {
  OVServiceAccess access(getuid());
  access.WriteToken(ServiceRuntimeDirectory(), port);
  token_ = static_cast<const char*>(access.GetToken());
  ResetTransport();
  SetTransportAddress("127.0.0.1", port);
}

TransportTarget::~TransportTarget() { ResetTransport(); }

std::string TransportTarget::TokenFile() const {
  return static_cast<const char*>(ServiceTokenPath(ServiceRuntimeDirectory(), port_));
}

// The order matters: listening on port 0 lets the kernel choose, so the real port is known only
// after Listen, and the token and transport address both need it. The manager keeps a reference to
// script and a raw pointer to the server, which is why script is declared ahead of server_.
ServiceEndpoint::ServiceEndpoint() : env_("XDG_RUNTIME_DIR", runtime_.path()) {
  server_ = std::make_unique<OVServiceServer>(OVServiceAccess(getuid()));
  server_->SetOnlineProbe([] { return true; });
  server_->SetManager(std::make_shared<ScriptedManager>(script, server_.get(), this));
  server_->Listen("127.0.0.1", 0, nullptr, 0, 0);
  port_ = server_->GetListenerPort(0);
  server_->WriteToken(port_);
  server_->Start();
  ResetTransport();
  SetTransportAddress("127.0.0.1", port_);
  OVManagerProxy::SayHello("");
}

ServiceEndpoint::~ServiceEndpoint() {
  // After Kill there is no server left, and only the transport is reset.
  if (server_) {
    server_->SetManager(nullptr);
    server_->Stop();
    server_.reset();
  }
  ResetTransport();
}

std::string ServiceEndpoint::TokenFile() const {
  return static_cast<const char*>(ServiceTokenPath(ServiceRuntimeDirectory(), port_));
}

// Saves the token's text before stopping and writes it back afterwards, so the file is there
// whatever the orderly stop did to it. server_ is null from then on: do not call server() or Kill
// again.
void ServiceEndpoint::Kill() {
  const std::string token = TokenFile();
  const std::string text = testenv::ReadWholeFile(token);
  server_->SetManager(nullptr);
  server_->Stop();
  server_.reset();
  testenv::WriteWholeFile(token, text);
}

}  // namespace proxytest
