// Icon files for the tests of Windows programs with an icon, made here
// byte by byte: bitmap (DIB) images, PNG images (stored, uncompressed
// deflate blocks, with their checksums), and .ico files of such images.

#ifndef WRAPNIK_TESTS_ICONS_H
#define WRAPNIK_TESTS_ICONS_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace icons {

inline void put16(std::string &bytes, uint32_t value) {
  bytes += (char)(value & 0xFF);
  bytes += (char)(value >> 8 & 0xFF);
}
inline void put32(std::string &bytes, uint32_t value) {
  put16(bytes, value & 0xFFFF);
  put16(bytes, value >> 16);
}
inline void put32_big(std::string &bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes += (char)(value >> shift & 0xFF);
}

// A bitmap image of an icon: BITMAPINFOHEADER (its height counts the
// colour bitmap and the mask), 'bits' per pixel with a palette below 16
// bits, the colour bitmap and the 1-bit mask, rows padded to 4 bytes.
inline std::string dib(uint32_t width, uint32_t height, uint16_t bits) {
  std::string bytes;
  put32(bytes, 40);
  put32(bytes, width);
  put32(bytes, height * 2);
  put16(bytes, 1);
  put16(bytes, bits);
  for (int i = 0; i < 6; i++) put32(bytes, 0);
  if (bits < 16)
    for (uint32_t i = 0; i < (1u << bits); i++) put32(bytes, i * 0x010101u);
  uint32_t row = (width * bits + 31) / 32 * 4;
  for (uint32_t i = 0; i < row * height; i++) bytes += (char)(i * 7);
  uint32_t mask_row = (width + 31) / 32 * 4;
  bytes += std::string(mask_row * height, '\0');
  return bytes;
}

inline uint32_t crc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline void chunk(std::string &png, const std::string &type,
                  const std::string &data) {
  put32_big(png, (uint32_t)data.size());
  png += type + data;
  put32_big(png, crc32(type + data));
}

// A PNG image of width x height pixels, 8-bit RGBA, as a PNG encoder
// that does not compress writes it.
inline std::string png(uint32_t width, uint32_t height) {
  std::string pixels;
  for (uint32_t y = 0; y < height; y++) {
    pixels += '\0';  // no filter
    for (uint32_t x = 0; x < width * 4; x++) pixels += (char)(x ^ y);
  }
  std::string zlib = "\x78\x01";
  for (size_t at = 0; at < pixels.size(); at += 65535) {
    size_t count = std::min<size_t>(65535, pixels.size() - at);
    zlib += (char)(at + count == pixels.size() ? 1 : 0);
    put16(zlib, (uint32_t)count);
    put16(zlib, (uint32_t)~count & 0xFFFF);
    zlib += pixels.substr(at, count);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : pixels) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32_big(zlib, b << 16 | a);
  std::string header;
  put32_big(header, width);
  put32_big(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  chunk(bytes, "IHDR", header);
  chunk(bytes, "IDAT", zlib);
  chunk(bytes, "IEND", "");
  return bytes;
}

// One image of an .ico file and the fields of its entry.
struct Image {
  uint8_t width, height, colors;
  uint16_t planes, bits;
  std::string bytes;
};

// An .ico file: the header, one 16-byte entry per image, the images in
// their order.
inline std::string ico(const std::vector<Image> &images) {
  std::string bytes;
  put16(bytes, 0);
  put16(bytes, 1);
  put16(bytes, (uint32_t)images.size());
  uint32_t at = 6 + 16 * (uint32_t)images.size();
  for (const Image &image : images) {
    bytes += (char)image.width;
    bytes += (char)image.height;
    bytes += (char)image.colors;
    bytes += '\0';
    put16(bytes, image.planes);
    put16(bytes, image.bits);
    put32(bytes, (uint32_t)image.bytes.size());
    put32(bytes, at);
    at += (uint32_t)image.bytes.size();
  }
  for (const Image &image : images) bytes += image.bytes;
  return bytes;
}

// Three images as icon editors write them: a 16-colour 16x16 bitmap, a
// 32x32 bitmap of 32 bits whose entry leaves planes and bits 0, and a
// 256x256 PNG image (its entry says 0 for 256).
inline std::vector<Image> sample_images() {
  return {{16, 16, 16, 1, 4, dib(16, 16, 4)},
          {32, 32, 0, 0, 0, dib(32, 32, 32)},
          {0, 0, 0, 1, 32, png(256, 256)}};
}

}  // namespace icons

#endif
