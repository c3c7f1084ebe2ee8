// Strict reader of little-endian Level-5 matrix data files (see the header).
//
// The file is a 128-byte header and a sequence of top-level array elements.
// Every element is a tag (normal form: type word and byte count; small form:
// type and count packed into one word, used exactly when the count is 4 or
// less) followed by its data and zero bytes up to a multiple of 8. An array
// element holds flags, dimensions and a name, then either the real (and
// imaginary) data or, for a structure, the field-name width, the field names
// and one array element per field of each structure element. All numbers
// are decoded byte by byte, so the reader works on any host.
#include "support/zvk_reader.h"

#include <cstdio>
#include <cstring>

namespace zvkread {

namespace {

// Codes of the file format, kept here on their own.
enum : uint32_t {
  // Turns a whole file in memory into a tree of Nodes and stops at the first byte that departs
  // from the expected layout. readFile loads the bytes, and readBytes checks the header and walks
  // the top-level arrays; Parser::array takes each tagged part through element and calls itself
  // for structure fields. Each level passes its own end down as the limit, so an inner element
  // cannot reach past the one around it. A failure records its offset and travels back as false,
  // and the arrays read so far are dropped.
  kInt8 = 1,
  kUInt8 = 2,
  kInt16 = 3,
  kUInt16 = 4,
  kInt32 = 5,
  kUInt32 = 6,
  kSingle = 7,
  kDouble = 9,
  kArray = 14
};
enum : int { kClassStruct = 2, kClassChar = 4 };

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more would
  // overflow.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// The element type that holds the data of an array class; 0 when there is none.
uint32_t dataTypeOfClass(int arrayClass) {
  switch (arrayClass) {
    case kClassChar:
      return kUInt16;
    case 6:
      return kDouble;
    case 7:
      return kSingle;
    case 8:
      return kInt8;
    case 9:
      return kUInt8;
    case 10:
      return kInt16;
    case 11:
      return kUInt16;
    case 12:
      return kInt32;
    case 13:
      return kUInt32;
    default:
      // array refuses a class without a data type, such as 1, which cells use.
      return 0;
  }
}

size_t widthOf(uint32_t type) {
  switch (type) {
    case kInt8:
    case kUInt8:
      return 1;
    case kInt16:
    case kUInt16:
      return 2;
    case kInt32:
    case kUInt32:
    case kSingle:
      return 4;
    case kDouble:
      return 8;
    default:
      return 0;
  }
}

double decodeNumber(uint32_t type, const uint8_t* p) {
  switch (type) {
    case kInt8:
      return static_cast<int8_t>(p[0]);
    case kUInt8:
      return p[0];
    case kInt16:
      // The two steps restore the sign: FE FF gives 0xFFFE, which becomes -2.
      return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
    case kUInt16:
      return static_cast<uint16_t>(p[0] | p[1] << 8);
    case kInt32:
      return static_cast<int32_t>(le32(p));
    case kUInt32:
      return le32(p);
    case kSingle: {
      uint32_t bits = le32(p);
      float f;
      memcpy(&f, &bits, 4);
      return f;
    }
    case kDouble: {
      uint64_t bits = le64(p);
      double d;
      memcpy(&d, &bits, 8);
      return d;
    }
    default:
      return 0.0;
  }
}

// Positions are offsets into the whole file, not into the enclosing element.
struct Element {
  uint32_t type;
  size_t count;  // data bytes
  size_t data;   // offset of the data
  size_t end;    // offset after the fill
};

struct Parser {
  // Only a reference is held, so the vector must outlive the parser and keep its contents.
  const std::vector<uint8_t>& bytes;
  std::string error;

  bool fail(size_t at, const std::string& what) {
    // The first message is kept, as it names the place where reading went wrong.
    if (error.empty()) {
      error = "at offset " + std::to_string(at) + ": " + what;
    }
    return false;
  }

  // Reads one tagged element at `at`, which must end by `limit`.
  bool element(size_t at, size_t limit, Element* out) {
    if (at % 8 != 0) return fail(at, "element not aligned to 8 bytes");
    // The order matters: limit - at is unsigned and would wrap to a huge number if limit were
    // below at.
    if (limit < at || limit - at < 8) return fail(at, "tag runs past the end");
    uint32_t first = le32(&bytes[at]);
    // A nonzero upper half means the small form: 0x00030001 is type 1 with 3 bytes. An empty
    // element has 0 there and takes the other branch.
    if ((first >> 16) != 0) {
      out->type = first & 0xFFFF;
      out->count = first >> 16;
      if (out->count > 4) return fail(at, "small-form count above 4");
      out->data = at + 4;
      out->end = at + 8;
    } else {
      out->type = first;
      out->count = le32(&bytes[at + 4]);
      // Such short data must be in the small form, so each content has just one accepted encoding.
      if (out->count >= 1 && out->count <= 4) return fail(at, "normal form used for 1 to 4 bytes");
      if (out->count > 0x7FFFFFFFu) return fail(at, "byte count above 2^31 - 1");
      out->data = at + 8;
      // 9 data bytes take up 16 in the file. The room is then compared by subtraction, so that no
      // sum can overflow.
      size_t padded = (out->count + 7) / 8 * 8;
      if (limit - out->data < padded)
        return fail(at, "data run past the end of the enclosing element");
      out->end = out->data + padded;
    }
    // The small form with count 0 reads the same either way: 8 bytes, 4 of them zero.
    if (out->end - out->data < out->count) return fail(at, "data run past the end");
    for (size_t i = out->data + out->count; i < out->end; i++) {
      if (bytes[i] != 0) return fail(i, "nonzero fill byte");
    }
    return true;
  }

  bool expect(size_t at, size_t limit, uint32_t type, Element* out, const char* what) {
    if (!element(at, limit, out)) return false;
    if (out->type != type)
      return fail(at, std::string(what) + ": unexpected element type " + std::to_string(out->type));
    return true;
  }

  // One ELEM_ARRAY element at `at` within `limit`.
  bool array(size_t at, size_t limit, Node* node) {
    Element outer;
    if (!expect(at, limit, kArray, &outer, "array")) return false;
    if (outer.count % 8 != 0) return fail(at, "array content not a multiple of 8");
    node->offset = at;
    // The size includes the tag and fill, so offset + size is where the next array starts;
    // readBytes and the field loop below rely on it.
    node->size = outer.end - at;
    size_t end = outer.data + outer.count;
    size_t pos = outer.data;

    Element e;
    if (!expect(pos, end, kUInt32, &e, "array flags")) return false;
    if (e.count != 8) return fail(pos, "array flags not 8 bytes");
    uint32_t flags = le32(&bytes[e.data]);
    if (le32(&bytes[e.data + 4]) != 0) return fail(pos, "second flags word not 0");
    // 0xAFF covers the class in the low byte, 0x200 for logical and 0x800 for complex; any other
    // bit is refused.
    if ((flags & ~0xAFFu) != 0) return fail(pos, "unknown flag bits");
    node->arrayClass = static_cast<int>(flags & 0xFF);
    node->isLogical = (flags & 0x200) != 0;
    node->isComplex = (flags & 0x800) != 0;
    pos = e.end;

    if (!expect(pos, end, kInt32, &e, "dimensions")) return false;
    if (e.count < 8 || e.count % 4 != 0)
      return fail(pos, "dimensions not two or more 32-bit counts");
    size_t numElements = 1;
    for (size_t i = 0; i < e.count / 4; i++) {
      int32_t d = static_cast<int32_t>(le32(&bytes[e.data + 4 * i]));
      if (d < 0) return fail(pos, "negative dimension");
      node->dims.push_back(d);
      numElements *= static_cast<size_t>(d);
      // Checking after every factor keeps the running product below 2^31, so the next
      // multiplication fits a 64-bit size_t. A zero dimension makes the count 0, which is valid.
      if (numElements > 0x7FFFFFFFu) return fail(pos, "more elements than any file can hold");
    }
    pos = e.end;

    if (!expect(pos, end, kInt8, &e, "array name")) return false;
    node->name.assign(reinterpret_cast<const char*>(&bytes[e.data]), e.count);
    if (node->name.find('\0') != std::string::npos) return fail(pos, "NUL in array name");
    pos = e.end;

    if (node->arrayClass == kClassStruct) {
      if (node->isComplex || node->isLogical) return fail(at, "flags on a structure");
      if (!expect(pos, end, kInt32, &e, "field name length")) return false;
      if (e.count != 4) return fail(pos, "field name length not one word");
      uint32_t width = le32(&bytes[e.data]);
      if (width == 0) return fail(pos, "field name length 0");
      pos = e.end;
      if (!expect(pos, end, kInt8, &e, "field names")) return false;
      // With slots of 64 bytes, 128 bytes hold two names.
      if (e.count % width != 0) return fail(pos, "field names not a whole number of slots");
      for (size_t s = 0; s < e.count / width; s++) {
        const uint8_t* slot = &bytes[e.data + s * width];
        size_t len = 0;
        while (len < width && slot[len] != 0) len++;
        // The last byte of a slot must stay free for the NUL, so a name has at most width - 1
        // bytes.
        if (len == width) return fail(pos, "field name without NUL");
        for (size_t i = len; i < width; i++) {
          if (slot[i] != 0) return fail(pos, "bytes after a field name not zero");
        }
        node->fieldNames.emplace_back(reinterpret_cast<const char*>(slot), len);
      }
      pos = e.end;
      // The children come element by element, with all fields of one element together: 2 fields
      // and 3 elements make 6 arrays. Node::field computes its index from this order.
      size_t numFields = node->fieldNames.size() * numElements;
      for (size_t f = 0; f < numFields; f++) {
        Node child;
        // The child gets this array's end as its limit, and its message is already recorded when
        // it fails.
        if (!array(pos, end, &child)) return false;
        pos = child.offset + child.size;
        node->fields.push_back(std::move(child));
      }
    } else {
      uint32_t type = dataTypeOfClass(node->arrayClass);
      if (type == 0) return fail(at, "unknown array class " + std::to_string(node->arrayClass));
      node->dataElementType = static_cast<int>(type);
      // A 2 x 3 array of doubles needs 6 * 8 = 48 bytes. An array without elements still needs its
      // data element, with count 0.
      size_t expected = numElements * widthOf(type);
      // Complex arrays have a second element of the same type and size for the imaginary part.
      for (int part = 0; part < (node->isComplex ? 2 : 1); part++) {
        if (!expect(pos, end, type, &e, part == 0 ? "real part" : "imaginary part")) return false;
        if (e.count != expected) return fail(pos, "data count does not match the dimensions");
        for (size_t i = 0; i < numElements; i++) {
          const uint8_t* p = &bytes[e.data + i * widthOf(type)];
          if (node->arrayClass == kClassChar) {
            // The imaginary part of a character array is checked for type and size, but its values
            // are not kept.
            if (part == 0) node->chars.push_back(static_cast<uint16_t>(p[0] | p[1] << 8));
          } else {
            (part == 0 ? node->re : node->im).push_back(decodeNumber(type, p));
          }
        }
        pos = e.end;
      }
    }
    // Bytes left over after the last expected part are an error too, not something to skip.
    if (pos != end) return fail(pos, "sub-elements do not add up to the array's byte count");
    return true;
  }
};

}  // namespace

const Node* Node::field(const std::string& fieldName, size_t element) const {
  for (size_t i = 0; i < fieldNames.size(); i++) {
    if (fieldNames[i] == fieldName) {
      // With two fields, field 1 of element 1 is at 1 * 2 + 1 = 3. An element past the end gives
      // null. The pointer refers to this node's own storage, so it lasts only while the fields
      // stay in place.
      size_t index = element * fieldNames.size() + i;
      return index < fields.size() ? &fields[index] : nullptr;
    }
  }
  return nullptr;
}

std::string Node::text() const {
  std::string out;
  // Only the low byte of each code is kept: 0x0041 gives 'A', while 0x20AC is cut to 0xAC.
  for (uint16_t c : chars) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

File readBytes(const std::vector<uint8_t>& bytes) {
  File file;
  file.bytes = bytes;
  // The parser reads the copy held in the result, so node offsets apply to file.bytes.
  Parser parser{file.bytes, std::string()};
  static const char text[] = "ZORVIK 5.0 ZVK-file";
  const size_t textLength = sizeof text - 1;
  // This check comes first because the ones below read fixed positions up to byte 127.
  if (bytes.size() < 128) {
    file.error = "file shorter than its 128-byte header";
    return file;
  }
  if (memcmp(bytes.data(), text, textLength) != 0) {
    file.error = "header text differs";
    return file;
  }
  for (size_t i = textLength; i < 124; i++) {
    if (bytes[i] != ' ') {
      file.error = "header byte " + std::to_string(i) + " is not a space";
      return file;
    }
  }
  // The version word 0x0100 is stored low byte first, followed by 'I' 'M'; a big-endian file fails
  // here.
  if (bytes[124] != 0x00 || bytes[125] != 0x01 || bytes[126] != 'I' || bytes[127] != 'M') {
    file.error = "version or endian bytes differ";
    return file;
  }
  size_t pos = 128;
  // A file of just the header is valid and has no variables.
  while (pos < bytes.size()) {
    Node node;
    if (!parser.array(pos, bytes.size(), &node)) {
      file.error = parser.error;
      // A failed read hands out no partial list, even if earlier arrays were sound.
      file.vars.clear();
      return file;
    }
    pos = node.offset + node.size;
    file.vars.push_back(std::move(node));
  }
  file.ok = true;
  return file;
}

File readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    File file;
    file.error = "cannot open " + path;
    return file;
  }
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  fclose(f);
  return readBytes(bytes);
}

}  // namespace zvkread
