/*
 * Names each engine type without defining it, so a header that includes only this one can hold
 * pointers or references to these types, but cannot create them, copy them or reach their members.
 */
#pragma once
// Forward declarations of the in-memory data engine's types.

namespace qv {

class TQvDatSObject;
class TQvDatSNamedObject;
class TQvDatSBindedObject;
class TQvDatSList;
class TQvDatSNamedList;
class TQvDatSBindedList;
class TQvDatSColumn;
class TQvDatSColumnList;
class TQvDatSColumnSublist;
class TQvDatSRow;
class TQvDatSRowListBase;
class TQvDatSTableRowList;
class TQvDatSTable;
class TQvDatSTableList;
class TQvDatSManager;
class TQvDatSView;
class TQvDatSViewList;
class TQvDatSConstraintList;
class TQvDatSRelation;
class TQvDatSTableExpressionDS;
// When changing these, keep struct or class the same as in each type's definition, since some
// compilers warn about a mismatch.
struct TQvDatSNotifyParam;
struct SlotDesc;
struct SlotWriteOptions;
class ColumnListHost;
class Variant;

}  // namespace qv
