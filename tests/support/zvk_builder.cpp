// The file builder of the tests (see zvk_builder.h).
#include "support/zvk_builder.h"

#include <cstring>

namespace zvkbuild {

// `more` must not be `*out` itself: a vector may not insert a range of its own elements.
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// Byte i, counted from the low end of v, goes to index i or, for big-endian, to n - 1 - i: 0x0100
// in 2 bytes is 00 01 little-endian and 01 00 big-endian. Bytes of v above n are dropped; n may be
// at most 8, as a shift by 64 is undefined.
Bytes uintBytes(const Encoder& e, uint64_t v, int n) {
  Bytes b(n);
  for (int i = 0; i < n; i++) {
    b[e.bigEndian ? n - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return b;
}

namespace {

// IEEE values by their bit patterns (Bits an unsigned integer as wide).
template <typename Float, typename Bits>
Bytes floats(const Encoder& e, const std::vector<Float>& values) {
  Bytes b;
  for (Float v : values) {
    Bits bits;
    // Going through the bit pattern lets uintBytes set the byte order, whatever that of the host.
    // Float and Bits must have the same width.
    memcpy(&bits, &v, sizeof bits);
    append(&b, uintBytes(e, bits, sizeof bits));
  }
  return b;
}

}  // namespace

Bytes doubles(const Encoder& e, const std::vector<double>& values) {
  return floats<double, uint64_t>(e, values);
}

Bytes singles(const Encoder& e, const std::vector<float>& values) {
  return floats<float, uint32_t>(e, values);
}

Bytes ints(const Encoder& e, const std::vector<int64_t>& values, int size) {
  Bytes b;
  for (int64_t v : values) {
    // The cast wraps modulo 2^64, so the low bytes are the two's complement form: -1 in size 4
    // becomes FF FF FF FF.
    append(&b, uintBytes(e, static_cast<uint64_t>(v), size));
  }
  return b;
}

Bytes chars16(const Encoder& e, const std::vector<uint16_t>& codes) {
  Bytes b;
  for (uint16_t c : codes) {
    append(&b, uintBytes(e, c, 2));
  }
  return b;
}

Bytes element(const Encoder& e, uint32_t type, const Bytes& data) {
  Bytes b;
  // Type 14, the whole arrays, keeps the normal form at any size. Empty data of other types takes
  // the small form with a count of 0.
  if (data.size() <= 4 && type != 14) {
    // The count shares the word with the type, so the type must fit in 16 bits: 2 bytes of type 1
    // give 0x00020001, then the data and two zero bytes.
    append(&b, uintBytes(e, type | (static_cast<uint32_t>(data.size()) << 16), 4));
    append(&b, data);
    b.resize(8, 0);
    return b;
  }
  append(&b, uintBytes(e, type, 4));
  append(&b, uintBytes(e, data.size(), 4));
  append(&b, data);
  // The count written above excludes this fill: 9 data bytes are stored as 16, making 24 with the
  // tag.
  b.resize(8 + (data.size() + 7) / 8 * 8, 0);
  return b;
}

Bytes arrayStart(const Encoder& e, uint32_t flags, const std::vector<uint32_t>& dims,
                 const std::string& name) {
  Bytes b;
  // The flags element is two words; the second stays 0 here, while sparse() needs it and so builds
  // its own start.
  append(&b, element(e, 6, ints(e, {flags, 0}, 4)));
  Bytes d;
  for (uint32_t v : dims) {
    append(&d, uintBytes(e, v, 4));
  }
  append(&b, element(e, 5, d));
  append(&b, element(e, 1, Bytes(name.begin(), name.end())));
  return b;
}

// re and im are data already encoded as dataType. Nothing is derived or checked: the caller
// matches their length to dims and sets the complex bit in flags when passing im.
Bytes numeric(const Encoder& e, uint32_t flags, const std::vector<uint32_t>& dims,
              const std::string& name, uint32_t dataType, const Bytes& re, const Bytes* im) {
  Bytes content = arrayStart(e, flags, dims, name);
  append(&content, element(e, dataType, re));
  if (im != nullptr) {
    append(&content, element(e, dataType, *im));
  }
  return element(e, 14, content);
}

Bytes column(const Encoder& e, const std::string& name, const std::vector<double>& values) {
  return numeric(e, 6, {static_cast<uint32_t>(values.size()), 1}, name, 9, doubles(e, values));
}

Bytes text(const Encoder& e, const std::string& name, const std::vector<uint16_t>& codes) {
  const std::vector<uint32_t> dims =
      codes.empty() ? std::vector<uint32_t>{0, 0}
                    : std::vector<uint32_t>{1, static_cast<uint32_t>(codes.size())};
  return numeric(e, 4, dims, name, 4, chars16(e, codes));
}

std::vector<uint16_t> codesOf(const std::string& s) {
  // Each char becomes one code without decoding, so s should be ASCII: where char is signed, byte
  // E9 would become FFE9.
  return std::vector<uint16_t>(s.begin(), s.end());
}

Bytes structure(const Encoder& e, const std::vector<uint32_t>& dims, const std::string& name,
                const std::vector<std::string>& fields, const Bytes& children) {
  Bytes content = arrayStart(e, 2, dims, name);
  // This announces the width of the name slots below and must change together with them.
  append(&content, element(e, 5, uintBytes(e, 64, 4)));
  Bytes names;
  for (const std::string& f : fields) {
    // A name may have at most 63 bytes, so that a zero still ends it within its slot.
    Bytes slot(64, 0);
    memcpy(slot.data(), f.data(), f.size());
    append(&names, slot);
  }
  append(&content, element(e, 1, names));
  // Children are matched to names by position alone, so they must follow the order of `fields` for
  // each structure element.
  append(&content, children);
  return element(e, 14, content);
}

Bytes header(const Encoder& e) {
  const std::string textPart = "ZORVIK 5.0 ZVK-file";
  Bytes b(textPart.begin(), textPart.end());
  // The spaces also cover bytes 116 to 123, where headerWith() puts the subsystem value; version
  // and byte-order mark then bring the header to 128 bytes.
  b.resize(124, ' ');
  append(&b, uintBytes(e, 0x0100, 2));
  append(&b, e.bigEndian ? Bytes{'M', 'I'} : Bytes{'I', 'M'});
  return b;
}

// Stored blocks of at most 65535 bytes (each a byte of flags, the length and
// its complement), after the two header bytes of a 32 KB window, and the
// Adler-32 sum of the data, high byte first.
Bytes deflated(const Bytes& data) {
  Bytes z{0x78, 0x01};
  size_t at = 0;
  // The body runs once even for empty data, since the stream needs a final block: 01 00 00 FF FF.
  do {
    const size_t n = data.size() - at < 65535 ? data.size() - at : 65535;
    // The flag is 1 on the block that reaches the end: 70000 bytes give 65535 with flag 0, then
    // 4465 with flag 1.
    z.push_back(at + n == data.size() ? 1 : 0);
    // Length and complement go low byte first whatever the file's byte order, as deflate lays
    // down.
    for (unsigned v : {static_cast<unsigned>(n), static_cast<unsigned>(~n & 0xFFFF)}) {
      z.push_back(static_cast<unsigned char>(v & 0xFF));
      z.push_back(static_cast<unsigned char>(v >> 8 & 0xFF));
    }
    z.insert(z.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  } while (at < data.size());
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char c : data) {
    // Reducing at each byte keeps both sums below 65521, so they fit the two halves of the check
    // value. The single byte 61 gives a = b = 98, stored as 00 62 00 62.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  append(&z, uintBytes(Encoder{true}, (b << 16) | a, 4));
  return z;
}

Bytes compressedRaw(const Encoder& e, const Bytes& stream) {
  // The tag is written by hand because element() would add fill and could choose the small form.
  Bytes b = uintBytes(e, 15, 4);
  append(&b, uintBytes(e, stream.size(), 4));
  append(&b, stream);
  return b;
}

Bytes compressed(const Encoder& e, const Bytes& element) {
  return compressedRaw(e, deflated(element));
}

Bytes headerWith(const Encoder& e, const std::string& text, uint32_t version, uint64_t subsystem) {
  Bytes b(text.begin(), text.end());
  // Text longer than 116 bytes is cut here, which keeps the fields after it at their fixed
  // offsets.
  b.resize(116, ' ');
  append(&b, uintBytes(e, subsystem, 8));
  append(&b, uintBytes(e, version, 2));
  append(&b, e.bigEndian ? Bytes{'M', 'I'} : Bytes{'I', 'M'});
  return b;
}

Bytes utf8(const std::string& s) { return Bytes(s.begin(), s.end()); }

size_t wordAt(const Encoder& e, const Bytes& b, size_t offset) {
  size_t v = 0;
  for (int i = 0; i < 4; i++) {
    // Bytes are taken from the highest down: little-endian 0E 00 00 00 reads as 14. The caller
    // must ensure that offset + 4 is within b.
    v = v << 8 | b[offset + (e.bigEndian ? i : 3 - i)];
  }
  return v;
}

Bytes cell(const Encoder& e, const std::vector<uint32_t>& dims, const std::string& name,
           const std::vector<Bytes>& elements) {
  Bytes content = arrayStart(e, 1, dims, name);
  // The loop variable hides the function element() inside the loop; the return below calls the
  // function again.
  for (const Bytes& element : elements) {
    append(&content, element);
  }
  return element(e, 14, content);
}

Bytes sparse(const Encoder& e, uint32_t flags, uint32_t rows, uint32_t cols,
             const std::string& name, const std::vector<int64_t>& rowIndex,
             const std::vector<int64_t>& columnStart, const std::vector<double>& re,
             const std::vector<double>* im) {
  Bytes content;
  // The second flags word holds the number of stored entries, taken from rowIndex.
  append(&content, element(e, 6, ints(e, {flags, static_cast<int64_t>(rowIndex.size())}, 4)));
  append(&content, element(e, 5, ints(e, {rows, cols}, 4)));
  append(&content, element(e, 1, utf8(name)));
  append(&content, element(e, 5, ints(e, rowIndex, 4)));
  // Entries of column c run from columnStart[c] up to columnStart[c + 1], so it needs cols + 1
  // values: {0, 1, 2} puts one entry in each of two columns.
  append(&content, element(e, 5, ints(e, columnStart, 4)));
  append(&content, element(e, 9, doubles(e, re)));
  if (im != nullptr) {
    append(&content, element(e, 9, doubles(e, *im)));
  }
  return element(e, 14, content);
}

Bytes opaqueArray(const Encoder& e, uint32_t flags, const std::string& name, const Bytes& rest) {
  Bytes content = arrayStart(e, flags, {1, 1}, name);
  append(&content, rest);
  return element(e, 14, content);
}

}  // namespace zvkbuild

namespace zvkbuild {

Bytes programFile(const Encoder& e, const ProgramFile& file) {
  Bytes f = header(e);
  append(&f, column(e, "tout", file.tout));
  for (int k = 0; k < 2; k++) {
    // `signal` collects sibling elements, values first; their order must stay that of the names
    // given to structure() below.
    Bytes signal = numeric(e, 6, {file.rows, file.cols}, "values", 9,
                           doubles(e, k == 0 ? file.output : file.gain));
    append(&signal, column(e, "dimensions", {static_cast<double>(file.cols)}));
    append(&signal, text(e, "label", {}));
    Bytes fields = numeric(e, 6, {0, 0}, "time", 9, Bytes());
    append(&fields, structure(e, {1, 1}, "signals", {"values", "dimensions", "label"}, signal));
    append(&fields, text(e, "blockName",
                         codesOf(k == 0 ? "trelvane/To Workspace" : "trelvane/To Workspace1")));
    append(&f, structure(e, {1, 1}, k == 0 ? "RayleighPDFOutput" : "AWGN",
                         {"time", "signals", "blockName"}, fields));
  }
  // Without record fields the file ends after the two signals, with no empty trelvaneRun.
  if (file.record.empty()) {
    return f;
  }
  std::vector<std::string> names;
  Bytes fields;
  for (const RunRecordField& field : file.record) {
    // Names and field elements grow in step, which keeps their positions matched. For a text, dims
    // and values are ignored.
    names.push_back(field.name);
    append(&fields, field.isText
                        ? text(e, field.name, codesOf(field.text))
                        : numeric(e, 6, field.dims, field.name, 9, doubles(e, field.values)));
  }
  append(&f, structure(e, {1, 1}, "trelvaneRun", names, fields));
  return f;
}

}  // namespace zvkbuild
