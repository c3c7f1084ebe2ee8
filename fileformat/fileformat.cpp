// Type codes and field-name tables.
//
// The logging describes its data by small data type ids; the result file
// describes arrays by an array class and writes their data under an element
// type code. The three lookups below translate between them and are pure;
// their results outside the tables are part of the contract (0 or -1).
// The field-name tables hold 64-byte NUL-filled slots because the writer
// copies them into the file slot by slot.
#include "fileformat/fileformat.h"

namespace {

struct TypeRow {
  int size;        // bytes per element
  int arrayClass;  // CLASS_... of the data
};

// Indexed by data type id.
const TypeRow typeRows[] = {
    {8, CLASS_DOUBLE}, {4, CLASS_SINGLE}, {1, CLASS_INT8},   {1, CLASS_UINT8}, {2, CLASS_INT16},
    {2, CLASS_UINT16}, {4, CLASS_INT32},  {4, CLASS_UINT32}, {1, CLASS_UINT8},  // boolean: uint8
                                                                                // data
};
const int numTypeRows = sizeof(typeRows) / sizeof(typeRows[0]);

}  // namespace

int rt_DataTypeSize(int dataType) {
  return (dataType >= 0 && dataType < numTypeRows) ? typeRows[dataType].size : 0;
}

int rt_DataTypeToClass(int dataType) {
  return (dataType >= 0 && dataType < numTypeRows) ? typeRows[dataType].arrayClass : -1;
}

int zvk_ClassToElementType(int arrayClass) {
  switch (arrayClass) {
    case 1:
    case CLASS_STRUCT:
    case 3:
      return -1;  // no data element of their own
    case CLASS_CHAR:
      return ELEM_UINT16;
    case CLASS_DOUBLE:
      return ELEM_DOUBLE;
    case CLASS_SINGLE:
      return ELEM_SINGLE;
    case CLASS_INT8:
      return ELEM_INT8;
    case CLASS_UINT8:
      return ELEM_UINT8;
    case CLASS_INT16:
      return ELEM_INT16;
    case CLASS_UINT16:
      return ELEM_UINT16;
    case CLASS_INT32:
      return ELEM_INT32;
    case CLASS_UINT32:
      return ELEM_UINT32;
    default:
      return 0;  // 5 and anything outside 1 to 13
  }
}

// String literals shorter than the slot are zero-filled to 64 bytes.
const FieldName structFieldNames[3] = {"time", "signals", "blockName"};
const FieldName signalsFieldNamesPlot[5] = {"values", "dimensions", "label", "title", "plotStyle"};
const FieldName signalsFieldNamesBlock[4] = {"values", "dimensions", "label", "blockName"};
