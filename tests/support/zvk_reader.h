// A small strict reader of little-endian Level-5 matrix data files, for the
// tests. It is written from the file layout alone and shares no code and no
// headers with the program's writer, so that the two cannot agree on a
// mistake. It checks the header byte for byte, every tag and byte count,
// the choice between the small and the normal tag form, zero fill bytes,
// sub-element sizes that add up exactly, data counts that match the
// dimensions, and that nothing runs past the end of the file. The first
// violation stops the reading with `ok` false and a description in `error`.
#ifndef TRELVANE_TESTS_ZVK_READER_H
#define TRELVANE_TESTS_ZVK_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvkread {

struct Node {
  std::string name;
  int arrayClass = 0;           // bits 0 to 7 of the flags word
  bool isComplex = false;       // flag bit 11
  bool isLogical = false;       // flag bit 9
  std::vector<int32_t> dims;    // as stored (two or three)
  int dataElementType = 0;      // element type of the real part; 0 for a structure
  std::vector<double> re, im;   // numeric data converted to double
  std::vector<uint16_t> chars;  // character data (class 4)
  std::vector<std::string> fieldNames;
  std::vector<Node> fields;  // structure: element-major, numElements x fieldNames.size()
  size_t offset = 0;         // file offset of the element's tag
  size_t size = 0;           // bytes of the element, tag included

  // Field `name` of structure element `element`, or nullptr.
  const Node* field(const std::string& fieldName, size_t element = 0) const;
  // The character data as text (low byte of each code).
  std::string text() const;
};

struct File {
  bool ok = false;
  std::string error;
  std::vector<Node> vars;
  std::vector<uint8_t> bytes;  // the whole file
};

File readFile(const std::string& path);
// The same checks on bytes already in memory.
File readBytes(const std::vector<uint8_t>& bytes);

}  // namespace zvkread

#endif
