// A reader for PE images (PE32 and PE32+), for the tests that look into the
// Windows rig and the programs made from it: the headers, the sections,
// the import, export and delay-import tables, and the resource tree; and
// signatures made by hand, as a signing tool enters them.

#ifndef WRAPNIK_TESTS_PE_IMAGE_H
#define WRAPNIK_TESTS_PE_IMAGE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {


struct Section {
  std::string name;
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_size;
  uint32_t raw_offset;
};

struct Resource {
  uint32_t type;
  uint32_t id;
  uint32_t language;
  std::string bytes;
};

// Directory entries of the optional header.
enum {
  export_directory = 0,
  import_directory = 1,
  resource_directory = 2,
  certificate_directory = 4,
  delay_import_directory = 13
};

class PeImage {
 public:
  explicit PeImage(const std::string &bytes) : bytes_(bytes) {
    if (u16(0) != 0x5A4D) throw std::runtime_error("no MZ header");
    header_ = u32(0x3C);
    if (u32(header_) != 0x4550) throw std::runtime_error("no PE signature");
    optional_ = header_ + 24;
    size_t section_table = optional_ + u16(header_ + 20);
    for (unsigned i = 0; i < u16(header_ + 6); i++) {
      size_t at = section_table + 40 * i;
      std::string name = bytes_.substr(at, 8);
      name.resize(strlen(name.c_str()));
      sections_.push_back(
          {name, u32(at + 12), u32(at + 8), u32(at + 16), u32(at + 20)});
    }
  }

  uint16_t u16(size_t at) const {
    check(at, 2);
    return (uint16_t)(byte(at) | byte(at + 1) << 8);
  }
  uint32_t u32(size_t at) const {
    check(at, 4);
    return (uint32_t)u16(at) | (uint32_t)u16(at + 2) << 16;
  }

  uint16_t machine() const { return u16(header_ + 4); }
  uint16_t magic() const { return u16(optional_); }
  uint32_t checksum_offset() const { return (uint32_t)optional_ + 64; }
  uint32_t checksum() const { return u32(checksum_offset()); }
  uint16_t subsystem() const { return u16(optional_ + 68); }
  // The data directory stands behind the fields that PE32+ widens.
  size_t directory_at() const {
    return optional_ + (magic() == 0x20B ? 112 : 96);
  }
  uint32_t directory_rva(int index) const {
    return u32(directory_at() + 8 * index);
  }
  uint32_t directory_size(int index) const {
    return u32(directory_at() + 8 * index + 4);
  }
  // The size of an import thunk or an address slot: a word.
  size_t word_size() const { return magic() == 0x20B ? 8 : 4; }
  uint64_t word_at(size_t at) const {
    return word_size() == 8 ? (uint64_t)u32(at) | (uint64_t)u32(at + 4) << 32
                            : u32(at);
  }
  const std::vector<Section> &sections() const { return sections_; }

  // Where the data of the last section in the file ends.
  size_t end_of_sections() const {
    size_t end = 0;
    for (const Section &s : sections_)
      if (s.raw_size != 0) end = std::max(end, (size_t)s.raw_offset + s.raw_size);
    return end;
  }

  // The file offset of 'rva', which must lie in a section's file data.
  size_t offset(uint32_t rva) const {
    for (const Section &s : sections_)
      if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size)
        return s.raw_offset + (rva - s.virtual_address);
    throw std::runtime_error("address outside the sections' data");
  }
  std::string string_at(uint32_t rva) const {
    size_t at = offset(rva);
    size_t end = bytes_.find('\0', at);
    if (end == std::string::npos) throw std::runtime_error("unended string");
    return bytes_.substr(at, end - at);
  }

  // Names of the DLLs in the import directory, in table order.
  std::vector<std::string> imported_dlls() const {
    std::vector<std::string> names;
    if (directory_size(import_directory) == 0) return names;
    for (size_t at = offset(directory_rva(import_directory));; at += 20) {
      if (u32(at + 12) == 0) break;
      names.push_back(string_at(u32(at + 12)));
    }
    return names;
  }

  // The export directory's DLL name and exported names.
  std::string export_name() const {
    return string_at(u32(offset(directory_rva(export_directory)) + 12));
  }
  uint32_t exported_function_count() const {
    return u32(offset(directory_rva(export_directory)) + 20);
  }
  std::vector<std::string> exported_names() const {
    size_t directory = offset(directory_rva(export_directory));
    size_t names = offset(u32(directory + 32));
    std::vector<std::string> result;
    for (uint32_t i = 0; i < u32(directory + 24); i++)
      result.push_back(string_at(u32(names + 4 * i)));
    return result;
  }

  // Every resource, by type, id and language. A named entry (never
  // expected here) fails the reading.
  std::vector<Resource> resources() const {
    std::vector<Resource> result;
    if (directory_size(resource_directory) == 0) return result;
    read_resources(0, 0, {}, result);
    return result;
  }

  // The delay-import descriptors of GNU ld's images. ld leaves data
  // directory 13 empty, so they are found by their shape: RVA-based
  // attributes (1) and a name, module handle, address table and name table
  // that all lie in the image.
  struct DelayImport {
    std::string dll;
    std::vector<std::string> names;  // "#n" for an import by ordinal
    size_t address_slots;
  };
  std::vector<DelayImport> delay_imports() const {
    std::vector<DelayImport> result;
    for (const Section &s : sections_) {
      for (uint32_t at = 0; at + 32 <= s.raw_size; at += 4) {
        size_t d = s.raw_offset + at;
        if (u32(d) != 1 || !in_data(u32(d + 4)) || !in_image(u32(d + 8)) ||
            !in_data(u32(d + 12)) || !in_data(u32(d + 16)))
          continue;
        // A shape that some other data has too is no descriptor: its
        // tables do not lie in the image.
        try {
          result.push_back(delay_import(d));
        } catch (const std::runtime_error &) {
        }
      }
    }
    return result;
  }

 private:
  // The delay-import descriptor at 'd': its DLL, its names and slots;
  // throws where it is none.
  DelayImport delay_import(size_t d) const {
    DelayImport entry;
    entry.dll = string_at(u32(d + 4));
    if (entry.dll.empty() ||
        entry.dll.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789._-") != std::string::npos)
      throw std::runtime_error("no DLL name");
    const size_t word = word_size();
    const uint64_t ordinal_flag = (uint64_t)1 << (8 * word - 1);
    for (size_t n = offset(u32(d + 16)); word_at(n) != 0; n += word) {
      uint32_t thunk = u32(n);
      if (word_at(n) & ordinal_flag)
        entry.names.push_back("#" + std::to_string(thunk & 0xFFFF));
      else
        entry.names.push_back(string_at(thunk + 2));  // after the hint
    }
    entry.address_slots = 0;
    for (size_t a = offset(u32(d + 12)); word_at(a) != 0; a += word)
      entry.address_slots++;
    return entry;
  }

  unsigned byte(size_t at) const { return (unsigned char)bytes_[at]; }
  void check(size_t at, size_t size) const {
    if (at > bytes_.size() || bytes_.size() - at < size)
      throw std::runtime_error("read past the end of the image");
  }
  bool in_data(uint32_t rva) const {
    for (const Section &s : sections_)
      if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size)
        return true;
    return false;
  }
  bool in_image(uint32_t rva) const {
    for (const Section &s : sections_)
      if (rva >= s.virtual_address &&
          rva - s.virtual_address < std::max(s.raw_size, s.virtual_size))
        return true;
    return false;
  }

  // Walks one level of the resource tree: type, id, then language.
  void read_resources(uint32_t directory, int level,
                      std::vector<uint32_t> path,
                      std::vector<Resource> &result) const {
    size_t base = offset(directory_rva(resource_directory));
    size_t at = base + directory;
    unsigned named = u16(at + 12), numbered = u16(at + 14);
    if (named != 0) throw std::runtime_error("named resource entry");
    for (unsigned i = 0; i < numbered; i++) {
      size_t entry = at + 16 + 8 * i;
      std::vector<uint32_t> here = path;
      here.push_back(u32(entry));
      uint32_t target = u32(entry + 4);
      if (level < 2) {
        if (!(target & 0x80000000u))
          throw std::runtime_error("resource data above language level");
        read_resources(target & 0x7FFFFFFFu, level + 1, here, result);
      } else {
        size_t data = base + target;
        size_t bytes_at = offset(u32(data));
        check(bytes_at, u32(data + 4));
        result.push_back(
            {here[0], here[1], here[2], bytes_.substr(bytes_at, u32(data + 4))});
      }
    }
  }

  std::string bytes_;
  size_t header_ = 0;
  size_t optional_ = 0;
  std::vector<Section> sections_;
};

// --- Signing by hand ----------------------------------------------------------

inline uint32_t get_u32(const std::string &bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--)
    value = value << 8 | (unsigned char)bytes.at(at + (size_t)i);
  return value;
}

inline void put_u32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes.at(at + (size_t)i) = (char)(value >> 8 * i);
}

// File offsets of the header fields that signing sets in a PE32 or PE32+
// image.
inline size_t checksum_at(const std::string &image) {
  return get_u32(image, 0x3C) + 24 + 64;
}
inline size_t certificate_entry_at(const std::string &image) {
  size_t optional = get_u32(image, 0x3C) + 24;
  bool plus = (get_u32(image, optional) & 0xFFFF) == 0x20B;
  return optional + (plus ? 112 : 96) + 8 * 4;
}

// 'program' as a signing tool leaves it: 'padding' zero bytes, then
// 'table', entered in the header with a checksum.
inline std::string signed_by_hand(std::string program, size_t padding,
                                  const std::string &table) {
  put_u32(program, checksum_at(program), 0x5A17);
  put_u32(program, certificate_entry_at(program),
          (uint32_t)(program.size() + padding));
  put_u32(program, certificate_entry_at(program) + 4, (uint32_t)table.size());
  return program + std::string(padding, '\0') + table;
}

// A certificate table's shape: length, revision 2.0, PKCS#7 type, content.
inline const std::string fake_table =
    std::string("\x10\0\0\0\0\x02\x02\0", 8) + "signatur";

}  // namespace pe

#endif
