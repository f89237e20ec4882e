/*
 * Maps an engine status code to a fixed English message for display. Only the low 16 bits of the
 * status choose the message, so bits above them never change the text, and a code with no case of
 * its own gets a generic message.
 */
#include "dsengine/ds_engine.h"

namespace qv::dsengine {

const char* StatusText(DSStatus status) {
  // Masking keeps only the low half, so two statuses that differ only above bit 15 give the same
  // message.
  switch (status & 0xFFFFu) {
    case DS_OK:
      return "Success";
    case DS_BOF:
      return "Beginning of data";
    case DS_EOF:
      return "End of data";
    case DS_NOT_FOUND:
      return "Record not found";
    case DS_NO_CURRENT_RECORD:
      return "No current record";
    case DS_NO_SUCH_INDEX:
      return "Index not found";
    case DS_COUNT_ESTIMATED:
      return "Record count is an estimate";
    case DS_INVALID_PACKET:
      return "Invalid data packet";
    case DS_INVALID_EXPRESSION:
      return "Invalid filter expression";
    case DS_DUPLICATE_INDEX:
      return "Duplicate index name";
    case DS_OUT_OF_MEMORY:
      return "Insufficient memory for this operation";
    case DS_NOT_SUPPORTED:
      return "Operation not supported";
    case DS_INVALID_ARGUMENT:
      return "Invalid argument";
    case DS_INVALID_FIELD:
      return "Field number out of range";
    case DS_BUFFER_TOO_SMALL:
      return "Buffer too small";
    case DS_NO_ACTIVE_INDEX:
      return "No index is active";
    case DS_INVALID_INDEX:
      return "Invalid index description";
    case DS_PACKET_LOADED:
      return "The data set already holds a data packet";
    case DS_NO_DATA:
      return "The data set holds no data packet";
    case DS_CODEPAGE_UNSUPPORTED:
      return "Code page of the data packet not supported";
    case DS_INVALID_VALUE:
      return "Value does not fit the field";
    case DS_INTERNAL_ERROR:
      return "Internal error in the dataset engine";
    case DS_FILTER_NOT_AVAILABLE:
      return "Filter expressions are not supported yet";
    case DS_CALLBACK_FAILED:
      return "A callback of the client failed";
    // Codes that are not listed still get a string literal with static storage, so the returned
    // pointer is never null and never dangles.
    default:
      return "Unknown engine status";
  }
}

}  // namespace qv::dsengine
