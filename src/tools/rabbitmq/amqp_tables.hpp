#pragma once
// Conversions between this client's records (amqp.hpp) and librabbitmq's: byte
// strings, field tables and the basic properties of a message, both ways.
// Private to the AMQP client's amqp_*.cpp files.
#include <amqp.h>
#include <amqp_framing.h>

#include <string>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq::amqp {

// A view of s in librabbitmq's form; s must outlive it.
inline amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline std::string Str(const amqp_bytes_t& b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A field table in librabbitmq's form; points into the Table it was made from,
// which must outlive it.
class EncodedTable {
 public:
  explicit EncodedTable(const Table& t);
  amqp_table_t Get() {
    return amqp_table_t{static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// A received table, with the kinds this client reads (see FieldValue).
Table DecodeTable(const amqp_table_t& t);
// Copies the properties flagged as present in p into m.
void CopyProperties(const amqp_basic_properties_t& p, Delivery& m);
// The properties of a Publishing, pointing into it and into `headers` (made
// from its Headers); only the ones that are set are flagged.
amqp_basic_properties_t EncodeProperties(const Publishing& m, EncodedTable& headers);

}  // namespace tools::rabbitmq::amqp
