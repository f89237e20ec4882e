/* The binary interface of the external dataset engine (libdsengine.so).
 *
 * This is the one header shared by the engine library and its client. It is plain C and
 * includes only <stdint.h>. Objects are C structs whose first member points to a table of
 * function pointers in slot order; every function takes the object itself first and returns a
 * 32-bit status (0 = success, only the low 16 bits count). No C++ type, exception or virtual
 * destructor crosses the boundary.
 *
 *   DSGetClassObjectFn get = (DSGetClassObjectFn)dlsym(lib, DS_ENTRY_POINT);
 *   IDSClassFactory* factory = NULL;
 *   get(&DS_CLSID_DSBase, &DS_IID_ClassFactory, (void**)&factory);
 *   IDSBase* base = NULL;
 *   factory->vtbl->CreateInstance(factory, NULL, &DS_IID_DSBase, (void**)&base);
 *   factory->vtbl->Release(factory);
 *   base->vtbl->AddPacket(base, &packet, -1);
 *
 * Ownership is by reference count (slots 0 to 2 of every interface). A cursor holds a
 * reference to its base object. Every pointer an engine call hands back stays valid as
 * long as the object it came from and until that object's next call that changes it, unless
 * a function says otherwise. All multi-byte fields of the described records (data set
 * description, field and index descriptors, record images, bookmarks) are little-endian and
 * may sit at unaligned offsets: read and write them with memcpy. dsengine/README.md gives the
 * full contract of each slot and the packet format.
 */
#ifndef QV_DSENGINE_DS_ABI_H_
#define QV_DSENGINE_DS_ABI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DSStatus;

typedef struct DSGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} DSGuid;

/* The name of the library's only export, of type DSGetClassObjectFn. */
#define DS_ENTRY_POINT "DllGetClassObject"

/* Class and interface ids. */
static const DSGuid DS_CLSID_DSBase = {
    0x9E8D2FA1, 0x591C, 0x11D0, {0xBF, 0x52, 0x00, 0x20, 0xAF, 0x32, 0xBD, 0x64}};
static const DSGuid DS_IID_DSBase = {
    0x9E8D2FA2, 0x591C, 0x11D0, {0xBF, 0x52, 0x00, 0x20, 0xAF, 0x32, 0xBD, 0x64}};
static const DSGuid DS_CLSID_DSCursor = {
    0x9E8D2FA3, 0x591C, 0x11D0, {0xBF, 0x52, 0x00, 0x20, 0xAF, 0x32, 0xBD, 0x64}};
static const DSGuid DS_IID_DSCursor = {
    0x9E8D2FA4, 0x591C, 0x11D0, {0xBF, 0x52, 0x00, 0x20, 0xAF, 0x32, 0xBD, 0x64}};
/* The platform's class-factory interface id and its base (unknown) interface id. */
static const DSGuid DS_IID_ClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const DSGuid DS_IID_Unknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/* Statuses of the entry point. */
#define DS_E_CLASS_NOT_AVAILABLE 0x80040111u /* "Class not available" */
#define DS_E_OUT_OF_MEMORY_ENTRY 1u          /* "Out of memory" */
#define DS_E_INVALID_ARGUMENT_ENTRY 2u       /* "Invalid argument" */
#define DS_E_NO_CODEPAGE_LIBRARY 5u
#define DS_E_NO_INTERFACE 0x80004002u /* the object has no such interface */
/* "Unable to load DSEngine due to missing code page conversion library." */

/* Statuses of the object calls (each below 0x10000; texts from DescribeStatus). */
#define DS_OK 0u
#define DS_BOF 8705u                   /* 0x2201 "Beginning of data" */
#define DS_EOF 8706u                   /* 0x2202 "End of data" */
#define DS_NOT_FOUND 8710u             /* 0x2206 "Record not found" */
#define DS_NO_CURRENT_RECORD 9985u     /* 0x2701 "No current record" */
#define DS_NO_SUCH_INDEX 9997u         /* 0x270D "Index not found" */
#define DS_COUNT_ESTIMATED 16394u      /* 0x400A never returned by this engine */
#define DS_INVALID_PACKET 11265u       /* 0x2C01 "Invalid data packet" */
#define DS_INVALID_EXPRESSION 11266u   /* 0x2C02 "Invalid filter expression" */
#define DS_DUPLICATE_INDEX 11267u      /* 0x2C03 "Duplicate index name" */
#define DS_OUT_OF_MEMORY 11268u        /* 0x2C04 "Insufficient memory for this operation" */
#define DS_NOT_SUPPORTED 11269u        /* 0x2C05 "Operation not supported" */
#define DS_INVALID_ARGUMENT 11270u     /* 0x2C06 "Invalid argument" */
#define DS_INVALID_FIELD 11271u        /* 0x2C07 "Field number out of range" */
#define DS_BUFFER_TOO_SMALL 11272u     /* 0x2C08 "Buffer too small" */
#define DS_NO_ACTIVE_INDEX 11273u      /* 0x2C09 "No index is active" */
#define DS_INVALID_INDEX 11274u        /* 0x2C0A "Invalid index description" */
#define DS_PACKET_LOADED 11275u        /* 0x2C0B "The data set already holds a data packet" */
#define DS_NO_DATA 11276u              /* 0x2C0C "The data set holds no data packet" */
#define DS_CODEPAGE_UNSUPPORTED 11277u /* 0x2C0D "Code page of the data packet not supported" */
#define DS_INVALID_VALUE 11278u        /* 0x2C0E "Value does not fit the field" */
#define DS_INTERNAL_ERROR 11279u       /* 0x2C0F "Internal error in the dataset engine" */
#define DS_FILTER_NOT_AVAILABLE 11280u /* 0x2C10 "Filter expressions are not supported yet" */
#define DS_CALLBACK_FAILED 11281u      /* 0x2C11 "A callback of the client failed" */

/* Sizes of the described records. */
#define DS_DATASET_DESC_SIZE 288
#define DS_FIELD_DESC_SIZE 76
#define DS_INDEX_DESC_SIZE 236
#define DS_BOOKMARK_SIZE 4
#define DS_MAX_INDEX_FIELDS 16

/* Data set description (DescribeDataSet, DescribeCursor): byte offsets. */
#define DS_DSD_NAME 0            /* 261 bytes, UTF-8, zero-terminated (empty) */
#define DS_DSD_FIELD_COUNT 261   /* uint32 number of field descriptors */
#define DS_DSD_RECORD_SIZE 265   /* uint32 record image size */
#define DS_DSD_BOOKMARK_SIZE 269 /* uint32 */
#define DS_DSD_READ_ONLY 273     /* uint32, nonzero = read-only */
#define DS_DSD_INDEX_COUNT 277   /* uint32 */
#define DS_DSD_PARAM_COUNT 281   /* uint32 number of optional parameters, all levels */
#define DS_DSD_RESERVED 285      /* 3 bytes, zero */

/* Field descriptor, 76 bytes: byte offsets. */
#define DS_FD_NAME 0         /* 32 bytes UTF-8, zero-terminated, at most 31 bytes */
#define DS_FD_TYPE 32        /* uint32 type code */
#define DS_FD_SUB_TYPE 36    /* uint32 */
#define DS_FD_UNITS1 40      /* uint32 */
#define DS_FD_UNITS2 44      /* uint32 */
#define DS_FD_LENGTH 48      /* uint32 bytes of the value in the record image */
#define DS_FD_OFFSET 52      /* uint32 offset of the value in the record image */
#define DS_FD_FIELD_NO 56    /* uint32 field number, 1-based */
#define DS_FD_PARENT 60      /* uint32 field number of the parent object field, 0 = none */
#define DS_FD_CALCULATED 64  /* uint32 nonzero = internal calculated field */
#define DS_FD_ATTRIBUTES 68  /* uint32 attribute bits (DS_ATTR_*) */
#define DS_FD_NULL_OFFSET 72 /* uint32 offset of the blank-flag byte in the record image */

#define DS_ATTR_HIDDEN 0x01u
#define DS_ATTR_READ_ONLY 0x02u
#define DS_ATTR_REQUIRED 0x04u
#define DS_ATTR_LINK 0x08u
#define DS_ATTR_UNNAMED 0x10u
#define DS_ATTR_FIXED 0x20u

/* Index descriptor, 236 bytes: byte offsets. */
#define DS_ID_NAME 0               /* 32 bytes UTF-8, zero-terminated, byte 31 always 0 */
#define DS_ID_FIELD_COUNT 32       /* uint32, 0..16 */
#define DS_ID_FIELDS 36            /* 16 x uint32 field numbers */
#define DS_ID_KEY_SIZE 100         /* uint32, written by the engine */
#define DS_ID_UNIQUE 104           /* int32 0 or -1 */
#define DS_ID_DESCENDING 108       /* 16 x int32 0 or -1 */
#define DS_ID_CASE_INSENSITIVE 172 /* 16 x int32 0 or -1 */

/* Engine type codes. */
#define DS_TYPE_STRING 1
#define DS_TYPE_DATE 2
#define DS_TYPE_BLOB 3
#define DS_TYPE_BOOLEAN 4
#define DS_TYPE_INT16 5
#define DS_TYPE_INT32 6
#define DS_TYPE_FLOAT 7
#define DS_TYPE_BCD 8
#define DS_TYPE_BYTES 9
#define DS_TYPE_TIME 10
#define DS_TYPE_DATETIME 11
#define DS_TYPE_UINT16 12
#define DS_TYPE_UINT32 13
#define DS_TYPE_EXTENDED 14
#define DS_TYPE_VARBYTES 15
#define DS_TYPE_INT64 18
#define DS_TYPE_UINT64 19
#define DS_TYPE_ADT 20
#define DS_TYPE_ARRAY 21
#define DS_TYPE_REFERENCE 22
#define DS_TYPE_NESTED_TABLE 23
#define DS_TYPE_TIMESTAMP 24
#define DS_TYPE_FMTBCD 25
#define DS_TYPE_WIDESTRING 26
#define DS_TYPE_SINGLE 27
#define DS_TYPE_INT8 28
#define DS_TYPE_UINT8 29
#define DS_TYPE_TIMESTAMP_OFFSET 36
#define DS_TYPE_WIDESTRING_BYTES 4103 /* wide string whose first unit counts bytes */

/* Subtypes the engine knows by number. */
#define DS_SUB_MONEY 21
#define DS_SUB_MEMO 22
#define DS_SUB_FMT_MEMO 24
#define DS_SUB_PARADOX_OLE 25
#define DS_SUB_GRAPHIC 26
#define DS_SUB_DBASE_OLE 27
#define DS_SUB_TYPED_BINARY 28
#define DS_SUB_BINARY 23
#define DS_SUB_AUTOINC 29
#define DS_SUB_FIXED 31
#define DS_SUB_WIDE_MEMO 32
#define DS_SUB_ORA_CLOB 33
#define DS_SUB_ORA_BLOB 34
#define DS_SUB_GUID 38
#define DS_SUB_REFERENCE 70 /* a nested-table field that holds a reference */

/* Base object properties (QueryProperty, AssignProperty). */
#define DS_PROP_LOG_CHANGES 0
#define DS_PROP_READ_ONLY 1
#define DS_PROP_DESCRIBE_CALC 11
#define DS_PROP_STATUS_FILTER 16
#define DS_PROP_EXPORT_FORMAT 19
#define DS_PROP_DISABLE_STRING_TRIM 23
#define DS_PROP_CHANGED 24
#define DS_PROP_UTF8_NAMES 25
#define DS_PROP_UTF8_MESSAGES 26
/* The client's code page of 8-bit text, assigned before AddPacket (0 = none given). When it
 * differs from the packet's, the packet's 8-bit string and text-memo fields are described and
 * read as wide fields (UTF-16): text keeps its meaning and is never compared across pages. */
#define DS_PROP_ANSI_CODEPAGE 27
#define DS_PROP_PACKET_CODEPAGE 28 /* read: the code page of the loaded packet's 8-bit text */

/* Optional parameter value types (bits 16 to 21 of the type word). */
#define DS_PARAM_INT 1
#define DS_PARAM_UINT 2
#define DS_PARAM_BOOL 3
#define DS_PARAM_FLOAT 4
#define DS_PARAM_MONEY 5
#define DS_PARAM_DATE 6
#define DS_PARAM_TIME 7
#define DS_PARAM_DATETIME 8
#define DS_PARAM_STRING 9
#define DS_PARAM_WSTRING 10
#define DS_PARAM_BYTES 11
#define DS_PARAM_TIMESTAMP 17
#define DS_PARAM_SINGLE 27
#define DS_PARAM_TIMESTAMP_OFFSET 36
#define DS_PARAM_TYPE_SHIFT 16
#define DS_PARAM_TYPE_MASK 0x3Fu

/* Filter expressions (AttachFilter, SeekByFilter). Little-endian, every offset and size 16-bit:
 * a header, the node area, then the literal area. A node is a 32-bit class (DS_NODE_*), a 32-bit
 * operator (DS_OP_*) and its 16-bit operands; an operand naming a node holds its offset from the
 * start of the node area, one naming literal data its offset from the start of the literal
 * area. The root is the node at offset 0; every node comes before its operands. */
#define DS_FILTER_VERSION 2
#define DS_FILTER_HEADER_SIZE 10
#define DS_FILTER_NAME_BLOCK_SIZE 257 /* a field node's name, zero-terminated */
/* Header: byte offsets of its uint16 fields. */
#define DS_FH_VERSION 0       /* DS_FILTER_VERSION */
#define DS_FH_SIZE 2          /* total size of the expression */
#define DS_FH_RESERVED 4      /* 0xFFFF */
#define DS_FH_NODE_START 6    /* DS_FILTER_HEADER_SIZE */
#define DS_FH_LITERAL_START 8 /* start of the literal area */

/* Node classes and their operands. */
#define DS_NODE_UNARY 1      /* operand node */
#define DS_NODE_BINARY 2     /* left node, right node (DS_OP_IN: tested node, first element) */
#define DS_NODE_COMPARE 3    /* case-insensitive flag, partial length, field node, constant node */
#define DS_NODE_FIELD 4      /* field number, literal offset of the name block */
#define DS_NODE_CONST 5      /* engine type code, size, literal offset of the value */
#define DS_NODE_FUNC 10      /* literal offset of the name, first list element (0 = none) */
#define DS_NODE_LIST_ELEM 11 /* element node, next list element (0 = last) */

/* Operators. */
#define DS_OP_NOTDEFINED 0
#define DS_OP_ISBLANK 1
#define DS_OP_NOTBLANK 2
#define DS_OP_EQ 3
#define DS_OP_NE 4
#define DS_OP_GT 5
#define DS_OP_LT 6
#define DS_OP_GE 7
#define DS_OP_LE 8
#define DS_OP_NOT 9
#define DS_OP_AND 10
#define DS_OP_OR 11
#define DS_OP_TUPLE2 12
#define DS_OP_FIELD2 13
#define DS_OP_CONST2 14
#define DS_OP_MINUS 15
#define DS_OP_ADD 16
#define DS_OP_SUB 17
#define DS_OP_MUL 18
#define DS_OP_DIV 19
#define DS_OP_MOD 20
#define DS_OP_REM 21
#define DS_OP_SUM 22
#define DS_OP_COUNT 23
#define DS_OP_MIN 24
#define DS_OP_MAX 25
#define DS_OP_AVG 26
#define DS_OP_CONT 27
#define DS_OP_UDF2 28
#define DS_OP_CONTINUE2 29
#define DS_OP_LIKE 30
#define DS_OP_IN 31
#define DS_OP_LIST2 32
#define DS_OP_UPPER 33
#define DS_OP_LOWER 34
#define DS_OP_FUNC2 35
#define DS_OP_LISTELEM2 36
#define DS_OP_ASSIGN 37

/* A block of bytes handed across with the function that frees it. `release` may be NULL
 * (the giver keeps the bytes alive until the receiver is released). */
typedef void (*DSReleaseFn)(void* context, void* data);
typedef struct DSBuffer {
  void* data;
  uint64_t size;
  DSReleaseFn release;
  void* context;
} DSBuffer;

/* Callbacks into the client. A nonzero return ends the engine call with that status; the
 * client keeps any error of its own and raises it after the call returns. */
typedef DSStatus (*DSCalcCallback)(uintptr_t client_data, void* record);
/* Sets *accept to nonzero to keep the record. */
typedef DSStatus (*DSFilterCallback)(uintptr_t client_data, const void* record, int32_t* accept);

typedef struct IDSBase IDSBase;
typedef struct IDSCursor IDSCursor;
typedef struct IDSClassFactory IDSClassFactory;

/* A slot the engine does not implement: returns DS_NOT_SUPPORTED. Never called with
 * arguments by a correct client. */
typedef DSStatus (*DSReservedFn)(void* self);

typedef DSStatus (*DSGetClassObjectFn)(const DSGuid* clsid, const DSGuid* iid, void** out);

typedef struct IDSClassFactoryVtbl {
  DSStatus (*QueryInterface)(IDSClassFactory* self, const DSGuid* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IDSClassFactory* self);                                        /* 1 */
  uint32_t (*Release)(IDSClassFactory* self);                                       /* 2 */
  DSStatus (*CreateInstance)(IDSClassFactory* self, void* outer, const DSGuid* iid,
                             void** out);                      /* 3 */
  DSStatus (*LockServer)(IDSClassFactory* self, int32_t lock); /* 4 */
} IDSClassFactoryVtbl;
struct IDSClassFactory {
  const IDSClassFactoryVtbl* vtbl;
};

typedef struct IDSBaseVtbl {
  DSStatus (*QueryInterface)(IDSBase* self, const DSGuid* iid, void** out); /* 0 */
  uint32_t (*AddRef)(IDSBase* self);                                        /* 1 */
  uint32_t (*Release)(IDSBase* self);                                       /* 2 */
  DSReservedFn Reserved3;                                                   /* 3 */
  /* Adds an internal calculated field described by a 76-byte field descriptor (name,
   * type, subtype, units); its value lives only in record images. */
  DSStatus (*AddCalcField)(IDSBase* self, const void* field_desc); /* 4 */
  /* Takes the whole packet. On DS_OK the engine adopts packet->data without copying and
   * calls packet->release when it no longer needs it; on any other status the caller
   * keeps it. `last_packet` is accepted and ignored (one packet holds all rows). */
  DSStatus (*AddPacket)(IDSBase* self, const DSBuffer* packet, int32_t last_packet); /* 5 */
  /* Finds optional parameter `name` (UTF-8) of field `field_no` (0 = the data set).
   * Gives the type word (type in bits 16 to 21), the value's length and a pointer to it;
   * DS_NOT_FOUND when absent. */
  DSStatus (*FindOptionalParam)(IDSBase* self, const char* name, uint32_t field_no,
                                uint32_t* type_word, uint32_t* length, const void** value); /* 6 */
  /* Adds or replaces an optional parameter (kept by ExportPacket). */
  DSStatus (*AddOptionalParam)(IDSBase* self, const char* name, uint32_t field_no,
                               uint32_t type_word, uint32_t length, const void* value); /* 7 */
  DSStatus (*DescribeDataSet)(IDSBase* self, void* desc /* DS_DATASET_DESC_SIZE */);    /* 8 */
  /* Fills `capacity` >= field count descriptors of DS_FIELD_DESC_SIZE bytes. */
  DSStatus (*DescribeFields)(IDSBase* self, uint32_t capacity, void* descs); /* 9 */
  /* Fills `capacity` >= index count descriptors of DS_INDEX_DESC_SIZE bytes. */
  DSStatus (*DescribeIndexes)(IDSBase* self, uint32_t capacity, void* descs); /* 10 */
  DSReservedFn Reserved11;                                                    /* 11 */
  /* Writes the data as a packet in the format of property 19 (0 only). The caller owns
   * *out and frees it with out->release(out->context, out->data). */
  DSStatus (*ExportPacket)(IDSBase* self, DSBuffer* out); /* 12 */
  /* Hands the adopted packet back to the caller (who frees it with its release function)
   * while its rows and parameters are as AddPacket took them (no optional parameter added;
   * rows never change), the packet was read in place and no cursor is open on the base object.
   * Indexes defined since are not in it: DescribeIndexes before the call lists them, for the
   * caller to define again. The base object then holds no data. DS_NOT_SUPPORTED otherwise:
   * ExportPacket writes a new packet. */
  DSStatus (*TakePacket)(IDSBase* self, DSBuffer* out); /* 13 */
  DSReservedFn Reserved14;                              /* 14 */
  /* Defines an index from a 236-byte index descriptor (key size ignored). */
  DSStatus (*DefineIndex)(IDSBase* self, const void* index_desc); /* 15 */
  DSReservedFn Reserved16;                                        /* 16 */
  /* Writes the UTF-8 text of `status` into `buffer`, at most `capacity` bytes including
   * the terminating zero, which is always written when capacity > 0. */
  DSStatus (*DescribeStatus)(IDSBase* self, DSStatus status, char* buffer,
                             uint32_t capacity);                                /* 17 */
  DSReservedFn Reserved18;                                                      /* 18 */
  DSStatus (*QueryProperty)(IDSBase* self, uint32_t property, uint64_t* value); /* 19 */
  DSStatus (*AssignProperty)(IDSBase* self, uint32_t property, uint64_t value); /* 20 */
  /* Installs (or, with a NULL callback, removes) the routine that fills the internal
   * calculated fields of every record image ReadCurrentRecord builds. */
  DSStatus (*InstallCalcHandler)(IDSBase* self, uintptr_t client_data,
                                 DSCalcCallback callback); /* 21 */
} IDSBaseVtbl;
struct IDSBase {
  const IDSBaseVtbl* vtbl;
};

typedef struct IDSCursorVtbl {
  DSStatus (*QueryInterface)(IDSCursor* self, const DSGuid* iid, void** out);         /* 0 */
  uint32_t (*AddRef)(IDSCursor* self);                                                /* 1 */
  uint32_t (*Release)(IDSCursor* self);                                               /* 2 */
  DSStatus (*OpenOnBase)(IDSCursor* self, IDSBase* base);                             /* 3 */
  DSStatus (*OpenAsCopyOf)(IDSCursor* self, IDSCursor* other);                        /* 4 */
  DSStatus (*DescribeCursor)(IDSCursor* self, void* desc /* DS_DATASET_DESC_SIZE */); /* 5 */
  /* The active order; field count 0 and an empty name for the stored order. */
  DSStatus (*DescribeCurrentIndex)(IDSCursor* self, void* index_desc); /* 6 */
  DSReservedFn Reserved7;                                              /* 7 */
  /* Builds the record image of the current record (record size bytes). DS_BOF / DS_EOF on
   * a crack. */
  DSStatus (*ReadCurrentRecord)(IDSCursor* self, void* record);                     /* 8 */
  DSReservedFn Reserved9;                                                           /* 9 */
  DSStatus (*ReadBookmark)(IDSCursor* self, void* bookmark /* DS_BOOKMARK_SIZE */); /* 10 */
  /* 1-based position of the current record in the visible rows. */
  DSStatus (*ReadSequenceNumber)(IDSCursor* self, uint32_t* sequence); /* 11 */
  /* 0 for every stored record. */
  DSStatus (*ReadRecordAttribute)(IDSCursor* self, uint32_t* attribute); /* 12 */
  DSStatus (*CountRecords)(IDSCursor* self, uint32_t* count);            /* 13 */
  DSStatus (*GoBeforeFirst)(IDSCursor* self);                            /* 14 */
  DSStatus (*GoAfterLast)(IDSCursor* self);                              /* 15 */
  DSStatus (*Step)(IDSCursor* self, int32_t count);                      /* 16 */
  DSStatus (*GoToSequenceNumber)(IDSCursor* self, uint32_t sequence);    /* 17 */
  DSStatus (*GoToBookmark)(IDSCursor* self, const void* bookmark);       /* 18 */
  /* mode 1: first record after the key; mode 2: first record at or after the key. */
  DSStatus (*SeekNearest)(IDSCursor* self, uint32_t mode, uint32_t field_count,
                          uint32_t partial_length, const void* key_record, void* record); /* 19 */
  DSReservedFn Reserved20;                                                                /* 20 */
  DSReservedFn Reserved21;                                                                /* 21 */
  /* Positions on the first record equal to the key in the active order; DS_NOT_FOUND
   * leaves the position unchanged. `record` (may be NULL) receives the found record. */
  DSStatus (*SeekKey)(IDSCursor* self, uint32_t field_count, uint32_t partial_length,
                      const void* key_record, void* record); /* 22 */
  /* `record` NULL reads the current record straight from the data. `dest` may be NULL.
   * *blank is 1 when the field has no value, else 0. */
  DSStatus (*ReadField)(IDSCursor* self, const void* record, uint32_t field_no, void* dest,
                        int32_t* blank); /* 23 */
  /* Writes `value` (record-image form; NULL = blank) into the record image `record`. */
  DSStatus (*WriteField)(IDSCursor* self, void* record, uint32_t field_no,
                         const void* value); /* 24 */
  /* Byte length of a blob field's value. */
  DSStatus (*ReadBlobLength)(IDSCursor* self, const void* record, uint32_t field_no,
                             uint64_t* length); /* 25 */
  /* Copies up to `length` bytes of a blob value from `offset`; *copied gets the count. */
  DSStatus (*ReadBlob)(IDSCursor* self, const void* record, uint32_t field_no, uint64_t offset,
                       uint64_t length, void* dest, uint64_t* copied); /* 26 */
  DSReservedFn Reserved27;                                             /* 27 */
  /* Zero-fills the record image and marks every field blank. */
  DSStatus (*ClearRecord)(IDSCursor* self, void* record); /* 28 */
  DSReservedFn Reserved29;                                /* 29 */
  DSReservedFn Reserved30;                                /* 30 */
  DSReservedFn Reserved31;                                /* 31 */
  DSReservedFn Reserved32;                                /* 32 */
  DSStatus (*AttachFilter)(IDSCursor* self, const void* expression, uint32_t size,
                           uint32_t* handle);                 /* 33 */
  DSStatus (*DetachFilter)(IDSCursor* self, uint32_t handle); /* 34 */
  /* Restricts the visible rows to a span of the active order. A NULL key leaves that end
   * open; an exclusive end leaves out the records equal to its key. */
  DSStatus (*SetRange)(IDSCursor* self, uint32_t start_field_count, uint32_t start_partial_length,
                       const void* start_key, int32_t start_exclusive, uint32_t end_field_count,
                       uint32_t end_partial_length, const void* end_key,
                       int32_t end_exclusive); /* 35 */
  DSStatus (*ClearRange)(IDSCursor* self);     /* 36 */
  /* Orders by the given fields; flags may be NULL (all 0); nonzero = descending /
   * case-insensitive. */
  DSStatus (*SortByFields)(IDSCursor* self, uint32_t field_count, const uint32_t* fields,
                           const int32_t* descending, const int32_t* case_insensitive); /* 37 */
  /* Selects the named index (UTF-8, names compare case-insensitively); "" or NULL selects
   * the stored order; DS_NO_SUCH_INDEX for an unknown name. */
  DSStatus (*SelectIndexOrder)(IDSCursor* self, const char* name); /* 38 */
  DSReservedFn Reserved39;                                         /* 39 */
  DSStatus (*AttachFilterCallback)(IDSCursor* self, uintptr_t client_data,
                                   DSFilterCallback callback, uint32_t* handle); /* 40 */
  DSReservedFn Reserved41;                                                       /* 41 */
  DSReservedFn Reserved42;                                                       /* 42 */
  DSReservedFn Reserved43;                                                       /* 43 */
  /* Moves forward from the current position to the first visible record the expression
   * accepts; DS_NOT_FOUND (position unchanged) when none. */
  DSStatus (*SeekByFilter)(IDSCursor* self, const void* expression, uint32_t size); /* 44 */
} IDSCursorVtbl;
struct IDSCursor {
  const IDSCursorVtbl* vtbl;
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QV_DSENGINE_DS_ABI_H_ */
