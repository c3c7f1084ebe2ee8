// Type codes and field-name tables shared by the logging and the writer.
//
// The logging describes its data by small data type ids; the result file
// describes arrays by an array class and writes their data under an element
// type code. This header holds those numbers, the three lookups between them
// and the 64-byte field-name slots of the structures, and nothing else, so
// that the logging can size and label its records without seeing the writer.
// It includes nothing of the project.
#ifndef TRELVANE_TYPECODES_H
#define TRELVANE_TYPECODES_H

enum DataTypeId {
  DTYPE_DOUBLE = 0,
  DTYPE_SINGLE = 1,
  DTYPE_INT8 = 2,
  DTYPE_UINT8 = 3,
  DTYPE_INT16 = 4,
  DTYPE_UINT16 = 5,
  DTYPE_INT32 = 6,
  DTYPE_UINT32 = 7,
  DTYPE_BOOLEAN = 8
};

enum ElementType {
  ELEM_INT8 = 1,
  ELEM_UINT8 = 2,
  ELEM_INT16 = 3,
  ELEM_UINT16 = 4,
  ELEM_INT32 = 5,
  ELEM_UINT32 = 6,
  ELEM_SINGLE = 7,
  ELEM_DOUBLE = 9,
  ELEM_ARRAY = 14
};

enum ArrayClass {
  CLASS_STRUCT = 2,
  CLASS_CHAR = 4,
  CLASS_DOUBLE = 6,
  CLASS_SINGLE = 7,
  CLASS_INT8 = 8,
  CLASS_UINT8 = 9,
  CLASS_INT16 = 10,
  CLASS_UINT16 = 11,
  CLASS_INT32 = 12,
  CLASS_UINT32 = 13
};

// Bytes per element of a data type id; 0 outside 0 to 8.
int rt_DataTypeSize(int dataType);
// Array class of a data type id; -1 outside 0 to 8.
int rt_DataTypeToClass(int dataType);
// Element type of an array class's data; ELEM_UINT16 for CLASS_CHAR, -1 for
// 1, 2 and 3, 0 for 5 and anything outside 1 to 13.
int zvk_ClassToElementType(int arrayClass);

// One field name in a 64-byte slot, filled with NUL bytes after the name;
// the writer copies the slots into the file as they stand.
using FieldName = char[64];

extern const FieldName structFieldNames[3];  // "time", "signals", "blockName"
extern const FieldName
    signalsFieldNamesPlot[5];  // "values", "dimensions", "label", "title", "plotStyle"
extern const FieldName signalsFieldNamesBlock[4];  // "values", "dimensions", "label", "blockName"

#endif
