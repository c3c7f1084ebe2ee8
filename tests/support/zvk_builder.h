// Level-5 matrix data files built byte by byte for the tests, from the file
// layout alone: tags in the small and the normal form, array flags,
// dimensions, names and data parts, structures, cells, sparse matrices and
// compressed elements, in either byte order. It shares no code with the
// program's writer or with zvkdump's reader. Compressed elements are zlib
// streams of stored blocks, made here, so the tests need no zlib of their
// own; the committed fixtures of other tools hold really compressed data.
#ifndef TRELVANE_TESTS_ZVK_BUILDER_H
#define TRELVANE_TESTS_ZVK_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvkbuild {

typedef std::vector<unsigned char> Bytes;

struct Encoder {
  bool bigEndian;
};

void append(Bytes* out, const Bytes& more);

// v in n bytes, in the encoder's byte order.
Bytes uintBytes(const Encoder& e, uint64_t v, int n);
Bytes doubles(const Encoder& e, const std::vector<double>& values);
Bytes singles(const Encoder& e, const std::vector<float>& values);
Bytes ints(const Encoder& e, const std::vector<int64_t>& values, int size);
Bytes chars16(const Encoder& e, const std::vector<uint16_t>& codes);
Bytes utf8(const std::string& s);
std::vector<uint16_t> codesOf(const std::string& s);

// The 32-bit word at offset in the encoder's byte order.
size_t wordAt(const Encoder& e, const Bytes& b, size_t offset);

// A tagged element: the small form for up to 4 data bytes, else the normal
// form with zero fill to a multiple of 8.
Bytes element(const Encoder& e, uint32_t type, const Bytes& data);

// Flags, dimensions and name: the start of every array's content.
Bytes arrayStart(const Encoder& e, uint32_t flags, const std::vector<uint32_t>& dims,
                 const std::string& name);
Bytes numeric(const Encoder& e, uint32_t flags, const std::vector<uint32_t>& dims,
              const std::string& name, uint32_t dataType, const Bytes& re,
              const Bytes* im = nullptr);
// A column of doubles.
Bytes column(const Encoder& e, const std::string& name, const std::vector<double>& values);
// A 1 x n character array of 16-bit codes (0 x 0 when empty).
Bytes text(const Encoder& e, const std::string& name, const std::vector<uint16_t>& codes);
// A structure whose field elements (each a whole array element, element by
// element) are in children.
Bytes structure(const Encoder& e, const std::vector<uint32_t>& dims, const std::string& name,
                const std::vector<std::string>& fields, const Bytes& children);
// A cell array of the given elements (each a whole array element).
Bytes cell(const Encoder& e, const std::vector<uint32_t>& dims, const std::string& name,
           const std::vector<Bytes>& elements);
// A sparse matrix from its column-compressed parts.
Bytes sparse(const Encoder& e, uint32_t flags, uint32_t rows, uint32_t cols,
             const std::string& name, const std::vector<int64_t>& rowIndex,
             const std::vector<int64_t>& columnStart, const std::vector<double>& re,
             const std::vector<double>* im = nullptr);
// An array with only flags, dimensions, name and the given rest, for the
// classes that are listed but not read.
Bytes opaqueArray(const Encoder& e, uint32_t flags, const std::string& name, const Bytes& rest);

// The program's header text; or any text, version and subsystem data.
Bytes header(const Encoder& e);
Bytes headerWith(const Encoder& e, const std::string& text, uint32_t version, uint64_t subsystem);

// The program's result file, with a column per realisation: tout; the
// channel output and the gain as rows x cols matrices of doubles (column
// after column), each in the structure the program logs a signal in, with
// signals.dimensions cols; and, when `record` has fields, the structure
// trelvaneRun of them in order (for an ensemble the fields run,
// noise1StartState and noise2StartState are 1 x cols rows).
struct RunRecordField {
  std::string name;
  std::vector<uint32_t> dims;  // of the values; a text is 1 x its length
  std::vector<double> values;
  std::string text;
  bool isText = false;
};

struct ProgramFile {
  std::vector<double> tout;
  uint32_t rows = 0;
  uint32_t cols = 1;
  std::vector<double> output;
  std::vector<double> gain;
  std::vector<RunRecordField> record;
};

Bytes programFile(const Encoder& e, const ProgramFile& file);

// A zlib stream of data in stored blocks, with its check value.
Bytes deflated(const Bytes& data);
// A compressed element holding stream; compressed() deflates a whole
// element first. Neither has fill bytes.
Bytes compressedRaw(const Encoder& e, const Bytes& stream);
Bytes compressed(const Encoder& e, const Bytes& element);

}  // namespace zvkbuild

#endif
