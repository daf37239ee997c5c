/*
 * Runs zlib over whole strings in memory and packs a single text file into a zip archive. Both
 * string functions point the stream at all of the input once, then loop, draining a fixed stack
 * buffer into the result until zlib has nothing more to give. The zip function copies its source
 * through a small buffer that drops the CR of each CR LF pair. Each error path releases its zlib
 * state or open handles before the exception leaves.
 */
#include "foundation/archive/TamberZipUtil.h"

#include <cstdio>

#include <zip.h>

#include "foundation/errors/OVException.h"
#include "foundation/archive/TZipArchiver.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

namespace {

// Output taken per zlib pass. The buffer of this size sits on the stack, so a calling thread needs
// at least 128 KiB of stack to spare.
constexpr unsigned kStepBytes = 131072;

}  // namespace

CStr DeflateCStr(const CStr& data) {
  z_stream stream = {};
  deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(static_cast<const char*>(data)));
  stream.avail_in = static_cast<uInt>(data.Len());
  CStr result;
  unsigned char buffer[kStepBytes];
  // A full buffer means more output may be waiting, so the loop ends only when a pass leaves room.
  // Output of exactly 131072 bytes therefore takes a second pass that adds nothing.
  do {
    stream.next_out = buffer;
    stream.avail_out = kStepBytes;
    const int ret = deflate(&stream, Z_FINISH);
    if (ret == Z_STREAM_ERROR) {
      // The assertion throws, so the stream's memory has to be released first.
      deflateEnd(&stream);
      OV_ASSERT(ret != Z_STREAM_ERROR);
    }
    result.AppendBytes(buffer, static_cast<int>(kStepBytes - stream.avail_out));
  } while (stream.avail_out == 0);
  deflateEnd(&stream);
  return result;
}

CStr InflateCStr(const CStr& data, int maxLength) {
  z_stream stream = {};
  int ret = inflateInit(&stream);
  if (ret != Z_OK) OV_THROW_FORMAT(xDeflateError, "Error deflating string: %d", ret);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(static_cast<const char*>(data)));
  stream.avail_in = static_cast<uInt>(data.Len());
  CStr result;
  unsigned char buffer[kStepBytes];
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = kStepBytes;
    ret = inflate(&stream, Z_NO_FLUSH);
    const unsigned produced = kStepBytes - stream.avail_out;
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
      inflateEnd(&stream);
      OV_THROW_FORMAT(xDeflateError, "Error deflating string: %d", ret);
    }
    // Checked before appending, so the result never grows past maxLength. With a limit of 200000,
    // a first full pass of 131072 bytes is kept and a second full one, making 262144, throws.
    if (static_cast<int64>(result.Len()) + produced > static_cast<int64>(maxLength)) {
      inflateEnd(&stream);
      OV_THROW_FORMAT(xDeflateError, "Error deflating string: expanded data exceeds %d bytes",
                      maxLength);
    }
    result.AppendBytes(buffer, static_cast<int>(produced));
    if (ret == Z_STREAM_END) break;
    // All input used and nothing more came out: the stream stopped before
    // its end marker and checksum. Its bytes so far are not the message.
    if (produced == 0 && (stream.avail_in == 0 || ret == Z_BUF_ERROR)) {
      inflateEnd(&stream);
      OV_THROW_FORMAT(xDeflateError, "Error deflating string: %d", Z_BUF_ERROR);
    }
  }
  inflateEnd(&stream);
  return result;
}

int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath,
                  const char* description) {
  if (description == nullptr) description = "";
  zlib_filefunc64_def functions;
  FillZipFileFunctionsUTF8(&functions);
  zipFile zip = zipPath ? zipOpen2_64(zipPath, APPEND_STATUS_CREATE, nullptr, &functions) : nullptr;
  // A null zipPath ends here too. This throw lies outside the try block, so no cleanup runs and
  // nothing is unlinked.
  if (zip == nullptr) {
    OV_THROW_FORMAT(xFileOpenFailed, "Error creating compressed %s: %s", description,
                    zipPath ? zipPath : "");
  }
  // These two record what is open at any moment, so that the handler closes just that.
  bool entryOpen = false;
  FILE* source = nullptr;
  try {
    zip_fileinfo info = {};
    int result = zipOpenNewFileInZip(zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, 9);
    if (result != ZIP_OK) OV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", description, result);
    entryOpen = true;

    source = FOpenUTF8(sourcePath, "r");
    if (source == nullptr) OV_THROW_FORMAT(xFileOpenFailed, "Error opening %s", description);

    // The log is read as text: a CR LF pair is stored as LF. A CR at the end
    // of one read waits for the first byte of the next.
    char in[1024];
    // One byte larger than the input: a CR held over from the previous read may come out ahead of
    // 1024 ordinary bytes.
    char out[sizeof in + 1];
    bool pendingCR = false;
    size_t n;
    while ((n = std::fread(in, 1, sizeof in, source)) > 0) {
      size_t m = 0;
      for (size_t i = 0; i < n; ++i) {
        const char c = in[i];
        // Settles the CR held back before this byte: dropped before LF, written before anything
        // else. "a CR CR LF b" becomes "a CR LF b", because the second CR releases the first and
        // is then dropped itself.
        if (pendingCR) {
          pendingCR = false;
          if (c != '\n') out[m++] = '\r';
        }
        if (c == '\r') {
          pendingCR = true;
          continue;
        }
        out[m++] = c;
      }
      // m is 0 when the read held nothing but one CR, which is now pending.
      result = m ? zipWriteInFileInZip(zip, out, static_cast<unsigned>(m)) : ZIP_OK;
      if (result != ZIP_OK) {
        OV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", description, result);
      }
    }
    // A CR as the very last byte of the source has no LF after it, so it is kept.
    if (pendingCR) {
      result = zipWriteInFileInZip(zip, "\r", 1);
      if (result != ZIP_OK) {
        OV_THROW_FORMAT(xFileWriteFailed, "Error compressing %s: %d", description, result);
      }
    }
    std::fclose(source);
    // Cleared so that the handler cannot close the file a second time.
    source = nullptr;
    entryOpen = false;
    zipCloseFileInZip(zip);
    return zipClose(zip, "No Comment");
  } catch (OVException& e) {
    if (source != nullptr) std::fclose(source);
    if (entryOpen) zipCloseFileInZip(zip);
    // The archive is closed before it is unlinked, as some platforms refuse to delete an open
    // file.
    zipClose(zip, nullptr);
    UnlinkUTF8(zipPath);
    e.AddContext(__FILE__, __LINE__, "ZipSingleFile");
    throw OVException(e);
  }
}
