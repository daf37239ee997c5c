// The data callbacks through which object uploads and downloads pass their
// bytes: they encrypt or decrypt with the transfer's cipher, keep a plain
// copy in the local cache file, digest the plain data, count progress and
// stop a cancelled transfer.
//
// Uploads: fill a NetworkWriteState on the stack, set the operation's cipher
// with BuildCryptHeaders (CryptHeaders.h), then hand OnNetworkWriteFileGetData
// and the state to the storage request's WriteFile (or the helper server's
// update and resume uploads) together with the crypt headers.
// Downloads: fill a NetworkReadState and read with ReadObjectThroughState
// (or pass OnNetworkReadHeaders and OnNetworkReadData on from a read of
// one's own); the headers set the cipher up before the first block.
//
// Cached copies are always plain; only the network side is encrypted. The
// storage request checks the ETag against the bytes that travelled (the
// encrypted ones); the operation's digest covers the plain data.
//
// Thread rule: a state and its callbacks belong to the transfer's thread.
#pragma once

#include <cstdio>
#include <vector>

#include "disk/OrvaneAPI.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"
#include "net/HTTPResult.h"

class ActiveOperation;
class BaseStorageRequest;
class KeyManager;

// What an upload hands OnNetworkWriteFileGetData as its context.
struct NetworkWriteState {
  OrvaneWriteCallback producer = nullptr;  // delivers the plain data
  void* user = nullptr;                    // the producer's context
  FILE* cacheFile = nullptr;               // receives a plain copy of every block, or null
  ActiveOperation* operation = nullptr;    // digest, progress, cancel flag and cipher of the upload
  int64 bytesSent = 0;                     // running total handed to the request
};

// What a download hands OnNetworkReadData and OnNetworkReadHeaders.
struct NetworkReadState {
  OrvaneReadCallback consumer = nullptr;  // receives the plain data
  void* user = nullptr;                   // the consumer's context
  FILE* cacheFile = nullptr;              // receives every plain block, or null
  ActiveOperation* operation = nullptr;   // progress, cancel flag and cipher of the download
  KeyManager* keyManager = nullptr;       // the online disk's keys
  int64 totalLength = 0;                  // the object's length as the request reports it
  int64 bytesReceived = 0;                // running total
  CStr etag;                              // the answer's ETag, quotes and blanks removed
  const char* metadataPrefix = "";        // the storage's metadata prefix
  // Where an encrypted block is deciphered: the request's own buffer is
  // read-only to its callback. Grown once to the largest block.
  std::vector<char> plainBlock;
};

// The HTTPReadFn of an upload; context is a NetworkWriteState. Calls the
// producer, writes the block to the cache file, digests it, counts progress,
// then encrypts it in place. Returns what the producer returned. Throws 37
// "xOperationAborted" when the operation is cancelled, 16 "xFileWriteFailed"
// "Failed to write to cache file (%d, %d, %d, %d)" when the cache copy fails,
// and what the producer threw (this location added).
bool OnNetworkWriteFileGetData(char* buffer, int* length, int bufferSize, void* context);

// The HTTPHeaderFn of a download; context is a NetworkReadState. For a 2xx
// answer: records the total length and the ETag and, before the first block
// only, sets up the cipher the crypt headers call for. Throws 38
// "xInvalidEncryptionHeader" and 39 "xUnknownEncryptionKey", which end the
// read.
void OnNetworkReadHeaders(int status, int64 totalLength, const CStr& headers, void* context);

// The data callback of a download, in the shape of a disk read's onData;
// context is a NetworkReadState. Decrypts the block, then hands it to the
// consumer with a NetworkReadContext (length, the object's total size, the
// consumer's context), counts progress and writes the plain block to the
// cache file. Throws 37 "xOperationAborted" when the operation is cancelled
// (after decrypting, before the consumer or the cache sees the block), 16
// "xFileWriteFailed" "Failed to write to cache file (%d): %s", and what the
// consumer threw (this location added).
void OnNetworkReadData(const char* data, int length, const NetworkReadContext* info, void* context);

// Reads the whole object through storage's ReadFile with OnNetworkReadHeaders
// and OnNetworkReadData over state. Returns the object's Last-Modified time.
// Throws what the request and the callbacks throw (this location added).
int64 ReadObjectThroughState(BaseStorageRequest* storage, const char* objectName, NetworkReadState* state);
