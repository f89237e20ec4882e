#pragma once
// Converts between a data packet of the external dataset engine (".cds") and a data manager
// holding one table, for the value types both hold. qvtool convert and qvtool dump use it.
//
//   TQvDatSManager m;
//   PacketToManager(ReadPacketFile("customer.cds").Bytes(), "customer", m);   // one table
//   std::vector<std::uint8_t> packet = TableToPacket(m.TableByName("Customer"));
//
// Types: every column type that has a packet field (qvtool convert --help lists them):
// booleans, the signed and unsigned integers of 8 to 64 bits, single, double, extended,
// currency (a float field of the money subtype), BCD and formatted BCD with their precision and
// scale, date, time, date-time, SQL time stamp, 8-bit strings (written in windows-1252 when that
// is the ANSI code page, else in UTF-8), wide strings, byte strings, GUIDs, blobs, memos and wide
// memos. A packet's 8-bit strings and memos become ANSI ones when the packet is in windows-1252,
// else wide ones of the same size. Any other type raises QueryError naming the column or field.
// The table's name travels as the data-set parameter "TABLE_NAME"; the rows a packet holds are
// the table's inserted, modified and unchanged rows in stored order, with their current values,
// and come back as unchanged rows. Index definitions are not carried.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dats_manager.h"
#include "engine/dats_table.h"

namespace qv {

// A file's bytes in an 8-byte aligned buffer (the packet reader needs that alignment).
struct PacketFile {
  std::vector<std::uint64_t> words;
  std::size_t size = 0;
  std::span<const std::uint8_t> Bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), size};
  }
};

// QueryError when the file cannot be read.
PacketFile ReadPacketFile(const std::string& path);
// Writes `bytes` to a work file beside `path` and renames it over `path` only when the whole
// packet is written; QueryError otherwise (the work file is removed).
void WritePacketFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Validates `packet` and adds its table to `manager` (named by its "TABLE_NAME" parameter, else
// `default_name`). QueryError "invalid packet: ..." for a damaged packet.
void PacketToManager(std::span<const std::uint8_t> packet, std::string_view default_name,
                     TQvDatSManager& manager);

// The table as a packet.
std::vector<std::uint8_t> TableToPacket(const TQvDatSTable& table);

}  // namespace qv
