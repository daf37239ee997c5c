// The shared widgets apart from a display: icon arrays and web images, the
// locale text conversions, the folder lists' rows (header clicks, insertion, sync display
// paths, the copies handed out), the path and online-disk-name validators
// and what the error list copies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wx/image.h>
#include <wx/init.h>
#include <zlib.h>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/ErrorList.h"
#include "monitor/dialogs/BackupDirectoryItems.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

// The toolkit's base, and the PNG decoder alone, as the monitor registers.
class ToolkitTest : public ::testing::Test {
 protected:
  // One initializer serves the whole suite, and the handler is added only if none is registered
  // yet. JPEG and GIF must stay without a handler, since the cases below expect the fallback image
  // for them.
  static void SetUpTestSuite() {
    toolkit_ = new wxInitializer();
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  }
  static void TearDownTestSuite() {
    delete toolkit_;
    toolkit_ = nullptr;
  }
  static wxInitializer* toolkit_;
};
wxInitializer* ToolkitTest::toolkit_ = nullptr;

// A fresh copy of the built-in picture's array, as it is before any decoding.
std::vector<uint32_t> BuiltinArray() {
  // The tests need a copy because decoding rewrites the array in place. Word 0 is the byte count,
  // word 1 the picture type, word 2 the converted flag, and the payload starts at word 3.
  return std::vector<uint32_t>(BuiltinMessageIcon, BuiltinMessageIcon + kBuiltinMessageIconWords);
}

// The PNG file the built-in array packs.
std::string BuiltinPng() {
  // Handles both payload forms, so the result is the same whether or not the flag in word 2 is
  // set.
  const std::vector<uint32_t> words = BuiltinArray();
  std::string bytes;
  for (size_t i = 3; i < words.size(); ++i) {
    if (words[2] != 0) {
      // Converted: the words hold the bytes in memory order.
      bytes.append(reinterpret_cast<const char*>(&words[i]), 4);
    } else {
      // Before conversion the first byte of the file sits in the highest bits: 0x01020304 gives
      // the bytes 01 02 03 04.
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(words[i] >> shift));
    }
  }
  // The payload fills whole words, so the padding after the last real byte is cut off here. With a
  // count of 5, two words give 8 bytes and 3 of them go.
  bytes.resize(words[0]);
  return bytes;
}

// The fallback is a black 16 x 16 image without alpha. Checking the size first keeps the pixel
// loop within the image; the pictures that decode in these tests all have other sizes, so the two
// cannot be confused.
bool IsFallback(const wxImage& image) {
  if (!image.IsOk() || image.GetWidth() != 16 || image.GetHeight() != 16 || image.HasAlpha()) return false;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      if (image.GetRed(x, y) != 0 || image.GetGreen(x, y) != 0 || image.GetBlue(x, y) != 0) return false;
    }
  }
  return true;
}

TEST_F(ToolkitTest, IconArraysDecodeOnceInPlace) {
  // The picture decodes; the first decoding converts the payload, the
  // second reads it as it is and gives the same picture.
  std::vector<uint32_t> array = BuiltinArray();
  ASSERT_EQ(array[2], 0u);
  const wxImage first = ImageFromIconArray(array.data());
  ASSERT_TRUE(first.IsOk());
  EXPECT_EQ(first.GetSize(), wxSize(48, 48));
  EXPECT_TRUE(first.HasAlpha());
  EXPECT_EQ(array[2], 1u);
  // Kept to show that the flag stops a second conversion, which would reverse the bytes of each
  // word again and spoil the picture.
  const std::vector<uint32_t> afterFirst = array;
  const wxImage second = ImageFromIconArray(array.data());
  EXPECT_EQ(array, afterFirst) << "the payload was swapped back";
  ASSERT_EQ(second.GetSize(), wxSize(48, 48));
  // The toolkit keeps colour and alpha apart, three bytes and one byte per pixel, so they are
  // compared separately.
  EXPECT_EQ(std::memcmp(first.GetData(), second.GetData(), 48 * 48 * 3), 0);
  EXPECT_EQ(std::memcmp(first.GetAlpha(), second.GetAlpha(), 48 * 48), 0);

  struct Case {
    const char* what;
    uint32_t type;
    bool picture;  // the 48 x 48 picture, else the fallback image
  };
  const Case kCases[] = {
      {"type 0 is PNG", 0, true},
      {"an unknown type 7 is read as PNG", 7, true},
      {"JPEG: no decoder registered", 1, false},
      {"GIF: no decoder registered", 2, false},
  };
  for (const Case& c : kCases) {
    // Each case starts from a fresh copy, so that its payload is unconverted and no earlier case's
    // decoding affects it.
    std::vector<uint32_t> typed = BuiltinArray();
    typed[1] = c.type;
    const wxImage image = ImageFromIconArray(typed.data());
    if (c.picture) {
      EXPECT_EQ(image.GetSize(), wxSize(48, 48)) << c.what;
    } else {
      EXPECT_TRUE(IsFallback(image)) << c.what;
    }
  }

  // Five bytes take two payload words; not an image: the fallback.
  uint32_t five[] = {5, 0, 0, 0x01020304u, 0x05000000u};
  EXPECT_TRUE(IsFallback(ImageFromIconArray(five)));
  EXPECT_EQ(five[2], 1u);
  // Conversion happens even though the decoding then fails. The bytes now lie in memory as 01 02
  // 03 04, which a little-endian machine reads back as 0x04030201; on a big-endian one these two
  // expectations would not hold.
  EXPECT_EQ(five[3], 0x04030201u);
  EXPECT_EQ(five[4], 0x00000005u);

  // An array from outside that announces more bytes than it holds is
  // refused untouched; one that fits decodes.
  std::vector<uint32_t> shortArray = BuiltinArray();
  // Dropping one word leaves the count in word 0 as it was, so it now announces more than the size
  // passed to the call covers.
  shortArray.resize(shortArray.size() - 1);
  const std::vector<uint32_t> before = shortArray;
  EXPECT_TRUE(IsFallback(ImageFromIconArray(shortArray.data(), shortArray.size())));
  EXPECT_EQ(shortArray, before);
  // Two words are shorter than the three-word header. The refusal has to come before word 2 is
  // read, as that would be past the end of this array.
  uint32_t header[] = {0, 0};
  EXPECT_TRUE(IsFallback(ImageFromIconArray(header, 2)));
  std::vector<uint32_t> whole = BuiltinArray();
  EXPECT_EQ(ImageFromIconArray(whole.data(), whole.size()).GetSize(), wxSize(48, 48));
}

// Counts the warnings reported in this process.
class WarningCounter : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override {}
  // Keeps the texts of severity 1 alone. A null text is stored as an empty one, because a
  // std::string must not be built from a null pointer.
  void OnException(int severity, const OVException*, const char* text) override {
    if (severity == 1) texts.emplace_back(text != nullptr ? text : "");
  }
  void OnClearException(unsigned int) override {}
  std::vector<std::string> texts;
};

// A grey PNG of width x height pixels, every row filter 0 and all zero.
std::string GreyPng(uint32_t width, uint32_t height) {
  // PNG numbers are stored with the highest byte first, whatever the machine's own order.
  auto word = [](std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  };
  // A chunk is its length, type, data and checksum. The length counts the data alone, while the
  // checksum covers the type as well; mixing these up would make the decoder reject the file.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    word(out, static_cast<uint32_t>(data.size()));
    const std::string typed = type + data;
    out += typed;
    word(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  std::string header;
  word(header, width);
  word(header, height);
  // The explicit length matters: without it the string would end at the first zero byte and the
  // header would come out too short.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  // Each row is one filter byte followed by one byte per pixel, hence width + 1. At 4096 x 4096
  // that makes 4097 * 4096 = 16781312 bytes.
  const std::string raw(static_cast<size_t>(width + 1) * height, '\0');
  // The buffer gets the worst-case size first; compress then writes the real size back, and the
  // resize below cuts off the unused rest.
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                           reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
  packed.resize(packedSize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// Pictures are decoded only within a sane size, read from the header before
// the decoder makes the picture in memory: from an answer and from an icon
// array alike.
TEST_F(ToolkitTest, PicturesPastTheSizeBoundsAreNotDecoded) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    bool decodes;
  };
  // The cases close in on two separate limits. A side of 8192 passes and 8193 does not. 4096 x
  // 4096 = 16777216 pixels passes, while 5000 x 4000 = 20000000 fails although both sides are
  // allowed.
  const Case kCases[] = {
      {"wide strip", 8192, 2, true},
      {"too wide", 8193, 1, false},
      {"too tall", 1, 9000, false},
      {"within both sides, too many pixels", 5000, 4000, false},
      {"at the pixel bound", 4096, 4096, true},
      {"empty", 0, 0, false},
  };
  // Each file takes three ways: the header check alone, the body of a web reply and an icon array.
  // The last two must give a picture exactly when the first one accepts.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string png = GreyPng(c.width, c.height);
    EXPECT_EQ(c.decodes, ImageWithinBounds(png.data(), png.size(), wxBITMAP_TYPE_PNG));
    CStr body;
    body.AppendBytes(png.data(), static_cast<int>(png.size()));
    const wxImage image = ImageFromReply("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", body);
    // Three header words, then the file rounded up to whole words: 70 bytes would need (70 + 3) /
    // 4 = 18 words.
    std::vector<uint32_t> array(3 + (png.size() + 3) / 4, 0);
    array[0] = static_cast<uint32_t>(png.size());
    array[2] = 1;  // converted: the bytes as they lie in memory
    std::memcpy(array.data() + 3, png.data(), png.size());
    const wxImage fromArray = ImageFromIconArray(array.data(), array.size());
    if (c.decodes) {
      EXPECT_EQ(image.GetSize(), wxSize(static_cast<int>(c.width), static_cast<int>(c.height)));
      EXPECT_EQ(fromArray.GetSize(), image.GetSize());
    } else {
      EXPECT_TRUE(IsFallback(image));
      EXPECT_TRUE(IsFallback(fromArray));
    }
  }

  // The other decoders' headers: the size of a JPEG's frame, a GIF's screen
  // and all its frames together.
  auto gif = [](uint16_t screenW, uint16_t screenH, std::vector<std::pair<uint16_t, uint16_t>> frames) {
    // Builds just enough of a GIF for its sizes to be read: the screen size, then for each frame
    // an extension block and the frame's own size. The reader has to step over the extension to
    // find the frame.
    std::string g = "GIF89a";
    // GIF stores sizes with the low byte first, so 4096 (0x1000) is written as 00 10.
    auto le = [&](uint16_t v) { g.push_back(static_cast<char>(v & 0xff)); g.push_back(static_cast<char>(v >> 8)); };
    le(screenW);
    le(screenH);
    g += std::string("\x00\x00\x00", 3);
    for (const auto& [w, h] : frames) {
      g += std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);  // a graphic control extension
      g += std::string("\x2c\x00\x00\x00\x00", 5);
      le(w);
      le(h);
      g += std::string("\x00\x02\x02\x4c\x01\x00", 6);
    }
    return g + "\x3b";
  };
  auto jpeg = [](uint16_t w, uint16_t h) {
    // A small segment stands before the frame header, so the reader must skip it by its length
    // instead of expecting the frame at a fixed place.
    std::string j("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc2\x00\x0b\x08", 13);
    // JPEG puts the height before the width, each with the high byte first: 640 x 480 is written
    // as 01 e0 02 80.
    j.push_back(static_cast<char>(h >> 8));
    j.push_back(static_cast<char>(h & 0xff));
    j.push_back(static_cast<char>(w >> 8));
    j.push_back(static_cast<char>(w & 0xff));
    return j + std::string("\x01\x01\x11\x00", 4);
  };
  struct HeaderCase {
    const char* name;
    std::string bytes;
    wxBitmapType type;
    bool fits;
  };
  // In the last GIF case the screen and each frame are at the pixel bound by themselves; only the
  // sum of the frames, 2 * 16777216 = 33554432 pixels, goes past it.
  const HeaderCase kHeaders[] = {
      {"jpeg 640 x 480", jpeg(640, 480), wxBITMAP_TYPE_JPEG, true},
      {"jpeg 20000 x 20000", jpeg(20000, 20000), wxBITMAP_TYPE_JPEG, false},
      {"jpeg without a frame", std::string("\xff\xd8\xff\xd9", 4), wxBITMAP_TYPE_JPEG, false},
      {"gif of two small frames", gif(100, 100, {{100, 100}, {50, 50}}), wxBITMAP_TYPE_GIF, true},
      {"gif screen too large", gif(20000, 20000, {{1, 1}}), wxBITMAP_TYPE_GIF, false},
      {"gif frames too many pixels together", gif(4096, 4096, {{4096, 4096}, {4096, 4096}}), wxBITMAP_TYPE_GIF,
       false},
      {"a jpeg read as png", jpeg(640, 480), wxBITMAP_TYPE_PNG, false},
  };
  // Only the header check runs here, because no JPEG or GIF decoder is registered to make the
  // pictures themselves.
  for (const HeaderCase& c : kHeaders) {
    EXPECT_EQ(c.fits, ImageWithinBounds(c.bytes.data(), c.bytes.size(), c.type)) << c.name;
  }
}

TEST_F(ToolkitTest, ImagesFromTheWebDecodeByTheirContentType) {
  testenv::TempDir site;
  testenv::WriteWholeFile(site.file("picture.png"), BuiltinPng());
  const std::string script = site.file("server.py");
  // The server lets the system pick a free port and reports it through a file. It writes under a
  // temporary name and renames afterwards, so once the file called port exists, its number is
  // complete.
  testenv::WriteWholeFile(script, R"PY(
import http.server, sys
body = open(sys.argv[1], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        answers = {
            '/missing': (404, 'text/html', b'<html><body><h1>Not Found</h1></body></html>'),
            '/chart.png': (200, 'image/png', body),
            '/chart.jpg': (200, 'image/jpeg', body),
            '/chart.bin': (200, 'application/octet-stream', body),
            '/empty': (200, 'image/png', b''),
            '/padded.png': (200, 'image/png', body + bytes(9 * 1024 * 1024)),
        }
        status, kind, data = answers.get(self.path, (404, 'text/html', b'<html></html>'))
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
open(sys.argv[2] + '.tmp', 'w').write(str(server.server_address[1]))
import os
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
)PY");
  servicetest::ChildProcess server({"/usr/bin/python3", script, site.file("picture.png"), site.file("port")}, {},
                                   site.path());
  // Without this wait the port file could be read before the server has bound its socket. The
  // server's error output is shown if the file never appears.
  ASSERT_TRUE(servicetest::WaitUntil([&] { return access(site.file("port").c_str(), F_OK) == 0; }, 30))
      << server.Stderr();
  const std::string base = "http://127.0.0.1:" + testenv::ReadWholeFile(site.file("port"));

  struct Case {
    const char* path;
    bool picture;
  };
  // The chart paths serve the same PNG bytes, so the different results come from the content type
  // alone.
  const Case kCases[] = {
      {"/missing", false},    // an error page is no picture
      {"/chart.png", true},
      {"/chart.jpg", false},  // read as JPEG, for which no decoder is registered
      {"/chart.bin", true},   // any other type is read as PNG
      {"/empty", false},
  };
  WarningCounter warnings;
  // The receiver is a local object and must be unregistered before the test returns. Use only
  // EXPECT checks up to that point, as a failing ASSERT would leave the test with the receiver
  // still registered.
  RegisterDebugEventReceiver(DebugEventSlot::Application, &warnings);
  // The level is shared by the whole process, so the former value is put back at the end for the
  // tests that follow.
  const int level = g_debugLevel.load();
  g_debugLevel.store(3);
  for (const Case& c : kCases) {
    const wxImage image = ImageFromUrl((base + c.path).c_str(), nullptr);
    if (c.picture) {
      EXPECT_EQ(image.GetSize(), wxSize(48, 48)) << c.path;
    } else {
      EXPECT_TRUE(IsFallback(image)) << c.path;
    }
  }
  EXPECT_TRUE(warnings.texts.empty()) << "an answer, whatever it holds, is no failed request";

  // Nothing listens: one warning at level 3, none below.
  const testenv::RefusedPort refused;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(refused.port()) + "/x.png";
  EXPECT_TRUE(IsFallback(ImageFromUrl(unreachable.c_str(), nullptr)));
  // The same failure at level 2 still gives the fallback image but adds no text, which is why this
  // address appears only once in the list checked at the end.
  g_debugLevel.store(2);
  EXPECT_TRUE(IsFallback(ImageFromUrl(unreachable.c_str(), nullptr)));
  // An answer past the size bound is refused as it is announced, however
  // well its first bytes would decode.
  g_debugLevel.store(3);
  // The body is the valid picture followed by 9 MiB of zeros. Unlike the error page above, this
  // answer counts as a failed load and is reported.
  const std::string padded = base + "/padded.png";
  EXPECT_TRUE(IsFallback(ImageFromUrl(padded.c_str(), nullptr)));
  g_debugLevel.store(level);
  UnregisterDebugEventReceiver(DebugEventSlot::Application, &warnings);
  EXPECT_EQ(warnings.texts, (std::vector<std::string>{"Failed to load image from: " + unreachable,
                                                      "Failed to load image from: " + padded}));
}

TEST_F(ToolkitTest, TextsConvertThroughTheLocalesCharacterSet) {
  // A null argument only asks for the current locale. The name is copied because later setlocale
  // calls may overwrite the returned text.
  const std::string former = std::setlocale(LC_CTYPE, nullptr);
  struct Case {
    const char* locale;
    const char* narrow;
    const wchar_t* wide;
    const char* narrowBack;
  };
  // In the C locale the narrow text is taken byte by byte, so the two accented letters, two bytes
  // each in UTF-8, become four question marks.
  const Case kCases[] = {
      {"C.UTF-8", "Gr\xc3\xbc\xc3\x9f" "e", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e"},
      {"C.UTF-8", "", L"", ""},
      // ASCII: what it cannot write comes back as '?', one per character.
      {"C", "Gr\xc3\xbc\xc3\x9f" "e", L"Gr????e", "Gr????e"},
  };
  for (const Case& c : kCases) {
    // A null result means the locale is not installed and the former one is still active, so the
    // case is reported and skipped instead of being run under the wrong character set.
    if (std::setlocale(LC_CTYPE, c.locale) == nullptr) {
      ADD_FAILURE() << "locale " << c.locale << " is missing";
      continue;
    }
    EXPECT_EQ(WxStringFromAnsi(CStr(c.narrow)), wxString(c.wide)) << c.locale << " " << c.narrow;
    EXPECT_STREQ(static_cast<const char*>(ToNarrowString(wxString(c.wide))), c.narrowBack) << c.locale;
  }
  std::setlocale(LC_CTYPE, "C");
  // Coming from wide text each accented letter is one character, so here there are two question
  // marks, not four.
  EXPECT_STREQ(static_cast<const char*>(ToNarrowString(wxString(L"Gr\u00fc\u00dfe"))), "Gr??e");
  // 1023 characters at most, either way.
  const std::string longText(2000, 'x');
  EXPECT_EQ(WxStringFromAnsi(CStr(longText.c_str())).length(), 1023u);
  EXPECT_EQ(ToNarrowString(wxString(longText)).Len(), 1023);
  std::setlocale(LC_CTYPE, former.c_str());
}

// Returns a plain owning pointer. The tests hand it to a row list or a config list, or wrap it in
// a unique_ptr when it is not taken over.
BackupDirectoryConfig* NewFolder(const char* directoryName, const char* basePath) {
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(directoryName);
  folder->basePath.SetValue(basePath);
  return folder;
}

std::vector<std::string> Bases(const BackupDirectoryItems& rows) {
  std::vector<std::string> out;
  for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.At(i)->config->basePath.GetValue());
  return out;
}

TEST(FolderRowsTest, HeaderClicksSortAndInsertionKeepsTheOrder) {
  ListSortState state;
  struct Click {
    int column;
    bool ascending;
    int sortColumn;
    int previous;
  };
  // Clicking the current column only flips the direction and leaves the previous column alone. A
  // different column starts ascending, and the one left becomes the previous: after column 1, a
  // click on 0 gives sort column 0 and previous 1.
  const Click kClicks[] = {{0, true, 0, -1}, {0, false, 0, -1}, {0, true, 0, -1}, {1, true, 1, 0}, {1, false, 1, 0},
                           {0, true, 0, 1}};
  for (const Click& c : kClicks) {
    state.Click(c.column);
    EXPECT_EQ(state.ascending, c.ascending) << c.column;
    EXPECT_EQ(state.sortColumn, c.sortColumn);
    EXPECT_EQ(state.previousSortColumn, c.previous);
  }

  // b, a, c give a, b, c.
  BackupDirectoryItems rows;
  rows.Add(NewFolder("/b", "b"), "b", 0);
  rows.Add(NewFolder("/a", "a"), "a", 0);
  rows.Add(NewFolder("/c", "c"), "c", 0);
  EXPECT_EQ(Bases(rows), (std::vector<std::string>{"a", "b", "c"}));

  // Re-sorted descending by the folder: a new row moves up past the rows
  // after it that sort after it and stops there; no row lost or doubled.
  ListSortState descending;
  // The first click on column 1 sorts ascending, the second one turns it to descending.
  descending.Click(1);
  descending.Click(1);
  rows.Sort(descending);
  EXPECT_EQ(Bases(rows), (std::vector<std::string>{"c", "b", "a"}));
  // Insertion starts at the bottom and compares in ascending order, whatever the last sort was.
  // The row just above is a, which belongs before bb, so bb stays last.
  rows.Add(NewFolder("/bb", "bb"), "bb", 0);
  EXPECT_EQ(Bases(rows), (std::vector<std::string>{"c", "b", "a", "bb"}));
  // ab moves up past bb and stops below a. The rows further up are not looked at, so the list as a
  // whole need not be sorted.
  rows.Add(NewFolder("/ab", "ab"), "ab", 0);
  EXPECT_EQ(Bases(rows), (std::vector<std::string>{"c", "b", "a", "ab", "bb"}));
  // 0 sorts before each row it meets, so it climbs to the top.
  rows.Add(NewFolder("/0", "0"), "0", 0);
  EXPECT_EQ(Bases(rows), (std::vector<std::string>{"0", "c", "b", "a", "ab", "bb"}));
}

TEST(FolderRowsTest, SyncFoldersShowTheirPathBelowSync) {
  struct Case {
    const char* path;
    const char* shown;
  };
  // The prefix counts only as a whole path part in this exact case, so /syncs/x and /Sync/x are
  // shown unchanged. Separators right after the prefix and at the end are dropped.
  const Case kCases[] = {
      {"/sync/Photos", "Photos"}, {"/sync/Photos/", "Photos"}, {"/sync//a/b", "a/b"}, {"/sync", ""},
      {"/sync/", ""},             {"/sync//", ""},             {"/Sync/x", "/Sync/x"}, {"/backup", "/backup"},
      {"/syncs/x", "/syncs/x"},   {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(SyncDisplayPath(CStr(c.path)), c.shown) << c.path;

  // The same display text replaces the row's record; the old one goes.
  BackupDirectoryItems rows;
  rows.Add(NewFolder("/home/ann/Photos", "/sync/Photos"), "Photos", 0);
  // Has another base path and no directory name, to show that Update finds the row by its display
  // text alone.
  BackupDirectoryConfig* replacement = NewFolder("", "/sync/Photos/");
  EXPECT_TRUE(rows.Update(replacement, "Photos", 1));
  EXPECT_EQ(rows.Count(), 1);
  // Comparing pointers shows that the row holds the record passed in and not a copy, so the rows
  // own it from here on.
  EXPECT_EQ(rows.At(0)->config, replacement);
  EXPECT_EQ(rows.At(0)->unchecked, 1);
  // A refused Update does not take the record, so it stays with the caller and the unique_ptr
  // frees it.
  std::unique_ptr<BackupDirectoryConfig> stranger(NewFolder("/x", "/sync/x"));
  EXPECT_FALSE(rows.Update(stranger.get(), "photos", 0)) << "case counts";
}

TEST(FolderRowsTest, TheCheckedFoldersAreCopiedWithoutOneTrailingSeparator) {
  BackupDirectoryItems rows;
  const char* const kPaths[] = {"/home/ann/Music/", "/", "/home/ann/Two//", "C:\\Data\\", "C:\\Two\\\\",
                                "/home/ann/Plain", "/home/ann/Unchecked/"};
  int base = 0;
  for (const char* path : kPaths) {
    // The rising keys a to g keep the rows in the order of the paths above. Sorted by their
    // display text, the single slash would come first.
    const std::string key(1, static_cast<char>('a' + base++));
    rows.Add(NewFolder(path, key.c_str()), path, std::strcmp(path, "/home/ann/Unchecked/") == 0 ? 1 : 0);
  }
  ConfigList<BackupDirectoryConfig> out("backupDirectories");
  // This entry must be gone from the result: the target list is emptied before the copies go in.
  out.Append(NewFolder("/stale", "/"));
  // The return value counts the unchecked row too: seven rows, though only six folders are copied.
  EXPECT_EQ(rows.GetDirectories(out), 7);
  std::vector<std::string> names;
  for (BackupDirectoryConfig* d = out.GetFirst(); d != nullptr; d = out.GetNext(d)) {
    names.emplace_back(d->directoryName.GetValue());
  }
  // One trailing separator of either kind is removed and no more, so Two// keeps one slash. The
  // root path stays whole, as it would otherwise become empty.
  EXPECT_EQ(names, (std::vector<std::string>{"/home/ann/Music", "/", "/home/ann/Two/", "C:\\Data", "C:\\Two\\",
                                             "/home/ann/Plain"}));
  // The rows keep their own records as they were.
  EXPECT_STREQ(static_cast<const char*>(rows.At(0)->config->directoryName.GetValue()), "/home/ann/Music/");
}

TEST_F(ToolkitTest, PathsAndDiskNamesAreChecked) {
  std::vector<std::string> asked;
  // Notes each path it is asked about, so the test can tell afterwards which modes made the call.
  auto exists = [&](const char* path) {
    asked.emplace_back(path);
    return std::string(path) == "/srv/share";
  };
  struct Case {
    int mode;
    const char* text;
    const char* message;
  };
  // Mode 2 looks at the characters and mode 1 at whether the path exists. Modes 0 and 3 accept
  // texts that those two refuse.
  const Case kCases[] = {
      {2, "C:\\Data", ""},
      {2, "/home/ann/a:b", ""},
      {2, "/home/ann/what?", "/home/ann/what?: Path cannot contain any of: :?*\"<>"},
      {2, "*.txt", "*.txt: Path cannot contain any of: :?*\"<>"},
      {2, "say \"hi\"", "say \"hi\": Path cannot contain any of: :?*\"<>"},
      {2, "<dir>", "<dir>: Path cannot contain any of: :?*\"<>"},
      {1, "/srv/share", ""},
      {1, "/srv/missing", "/srv/missing: Path does not exist."},
      {0, "*?<>", ""},
      {3, "/srv/missing", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PathValidationMessage(c.mode, c.text, exists), c.message) << c.mode << " " << c.text;
  }
  // Only mode 1 asks the service.
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/share", "/srv/missing"}));

  const wxTextValidator names = CreateBucketNameValidator();
  // Lower-case letters, digits and hyphens are accepted. An empty name passes too, so this
  // validator alone does not make sure that a name was entered.
  for (const char* good : {"photos-2026", "a", "0-9", ""}) EXPECT_TRUE(names.IsValid(good).empty()) << good;
  for (const char* bad : {"Photos", "my photos", "my_photos", "caf\xc3\xa9", "a.b"}) {
    // Converted explicitly from UTF-8, so the accented letter arrives as one character whatever
    // the locale is.
    EXPECT_FALSE(names.IsValid(wxString::FromUTF8(bad)).empty()) << bad;
  }
}

TEST(ErrorListCopyTest, ReportsNewestFirstEachEndedByCrLf) {
  ErrorList list;
  for (int i = 1; i <= 3; ++i) {
    ErrorListEntry entry;
    // Only the middle entry has severity 1, so an answer of 2 below cannot come from that one.
    entry.severity = i == 2 ? 1 : 2;
    entry.error = OVException(xFailed, __FILE__, __LINE__, "Test", "xFailed", nullptr,
                              ("failure " + std::to_string(i)).c_str());
    entry.text = "Entry " + std::to_string(i);
    list.Add(entry);
  }
  EXPECT_EQ(list.NewestSeverity(), 2);
  const std::string all = list.ClipboardText(-1);
  std::vector<std::string> reports;
  // The step past the separator is made in the body. The ASSERT has to come before it, because
  // adding 2 to npos would wrap around to 1 and the loop would start over near the beginning.
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every report ends with CR LF";
    reports.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  // A report's own lines end with LF only, so each CR LF ends one report.
  ASSERT_EQ(reports.size(), 3u) << all;
  for (int i = 0; i < 3; ++i) {
    // The newest comes first: report 0 belongs to entry 3 and report 2 to entry 1.
    const int number = 3 - i;
    EXPECT_NE(reports[i].find("Entry " + std::to_string(number)), std::string::npos) << reports[i];
    EXPECT_NE(reports[i].find("failure " + std::to_string(number)), std::string::npos) << reports[i];
  }
  // An index picks one report, counted from the newest, and -1 takes them all. Index 3 is one past
  // the last of three entries and gives an empty text.
  EXPECT_EQ(list.ClipboardText(1), reports[1] + "\r\n");
  EXPECT_EQ(list.ClipboardText(3), "");
  ErrorList empty;
  EXPECT_EQ(empty.NewestSeverity(), -1);
  EXPECT_EQ(empty.ClipboardText(-1), "");
}

// Every picture the windows ask for by name is compiled in, as SVG text: a
// missing one would leave its list or dialog without a picture and no
// error.
TEST(IconPackTest, ThePicturesTheWindowsNameAreThere) {
  for (const char* name : {"cb_unchecked", "cb_checked", "cb_checked_graybg", "error", "warning", "info", "encrypted"}) {
    const char* svg = FindIconPackSvg(name);
    // This has to be an ASSERT, since the search on the next line must not be given a null
    // pointer.
    ASSERT_NE(svg, nullptr) << name;
    EXPECT_NE(std::strstr(svg, "<svg"), nullptr) << name;
  }
  EXPECT_EQ(FindIconPackSvg("error_tpm"), nullptr) << "names come without the array suffix";
  EXPECT_EQ(FindIconPackSvg(nullptr), nullptr);
}

}  // namespace
