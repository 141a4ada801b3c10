/*
 * Translates field tables and message properties between the client's own types and librabbitmq's
 * structs. The two directions treat memory differently: encoding builds views that point into the
 * caller's message and headers, while decoding copies strings out, so a received Delivery does not
 * depend on the library's buffers. Presence is translated too: librabbitmq marks it with flag
 * bits, whereas a Publishing marks a property as unset by leaving it empty or zero.
 */
#include "tools/rabbitmq/amqp_tables.hpp"

#include <type_traits>
#include <variant>

namespace tools::rabbitmq::amqp {

// Keys and string values are stored as pointers into t, not copied, so changing t afterwards can
// leave the entries dangling.
EncodedTable::EncodedTable(const Table& t) {
  entries_.reserve(t.size());
  for (const auto& [key, value] : t) {
    amqp_table_entry_t e{};
    e.key = Bytes(key);
    std::visit(
        [&e](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // A void field carries no value, so only the kind is set.
            e.value.kind = AMQP_FIELD_KIND_VOID;
          } else if constexpr (std::is_same_v<V, bool>) {
            e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            e.value.value.boolean = v;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            e.value.kind = AMQP_FIELD_KIND_I64;
            e.value.value.i64 = v;
          } else if constexpr (std::is_same_v<V, double>) {
            e.value.kind = AMQP_FIELD_KIND_F64;
            e.value.value.f64 = v;
          } else {
            // The remaining alternative is the string, sent as UTF8 even if it was received as
            // BYTES.
            e.value.kind = AMQP_FIELD_KIND_UTF8;
            e.value.value.bytes = Bytes(v);
          }
        },
        value);
    entries_.push_back(e);
  }
}

// Narrows the wire's many kinds to the few a FieldValue holds: integers of every width become
// int64 and both float sizes become double. An I8 of -1 stays -1 and a U8 of 255 stays 255,
// because each is read through its own union member before widening.
Table DecodeTable(const amqp_table_t& t) {
  Table out;
  out.reserve(static_cast<std::size_t>(t.num_entries));
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    FieldValue v;
    const auto& x = e.value.value;
    switch (e.value.kind) {
      case AMQP_FIELD_KIND_BOOLEAN: v = static_cast<bool>(x.boolean); break;
      case AMQP_FIELD_KIND_I8: v = static_cast<std::int64_t>(x.i8); break;
      case AMQP_FIELD_KIND_U8: v = static_cast<std::int64_t>(x.u8); break;
      case AMQP_FIELD_KIND_I16: v = static_cast<std::int64_t>(x.i16); break;
      case AMQP_FIELD_KIND_U16: v = static_cast<std::int64_t>(x.u16); break;
      case AMQP_FIELD_KIND_I32: v = static_cast<std::int64_t>(x.i32); break;
      case AMQP_FIELD_KIND_U32: v = static_cast<std::int64_t>(x.u32); break;
      case AMQP_FIELD_KIND_I64: v = x.i64; break;
      case AMQP_FIELD_KIND_U64:
      case AMQP_FIELD_KIND_TIMESTAMP: v = static_cast<std::int64_t>(x.u64); break;
      case AMQP_FIELD_KIND_F32: v = static_cast<double>(x.f32); break;
      case AMQP_FIELD_KIND_F64: v = x.f64; break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES: v = Str(x.bytes); break;
      // A kind not listed here, such as a nested table or an array, keeps its key but gets a
      // default-constructed value, so the entry count still matches the wire.
      default: break;
    }
    out.emplace_back(Str(e.key), std::move(v));
  }
  return out;
}

void CopyProperties(const amqp_basic_properties_t& p, Delivery& m) {
  // A property's struct field means something only when its flag bit is set, so each is tested
  // before it is read; fields of m without a flag keep the value they had.
  const auto f = p._flags;
  if (f & AMQP_BASIC_HEADERS_FLAG) m.Headers = DecodeTable(p.headers);
  if (f & AMQP_BASIC_CONTENT_TYPE_FLAG) m.ContentType = Str(p.content_type);
  if (f & AMQP_BASIC_CONTENT_ENCODING_FLAG) m.ContentEncoding = Str(p.content_encoding);
  if (f & AMQP_BASIC_DELIVERY_MODE_FLAG) m.DeliveryMode = p.delivery_mode;
  if (f & AMQP_BASIC_PRIORITY_FLAG) m.Priority = p.priority;
  if (f & AMQP_BASIC_CORRELATION_ID_FLAG) m.CorrelationId = Str(p.correlation_id);
  if (f & AMQP_BASIC_REPLY_TO_FLAG) m.ReplyTo = Str(p.reply_to);
  if (f & AMQP_BASIC_EXPIRATION_FLAG) m.Expiration = Str(p.expiration);
  if (f & AMQP_BASIC_MESSAGE_ID_FLAG) m.MessageId = Str(p.message_id);
  if (f & AMQP_BASIC_TIMESTAMP_FLAG) m.Timestamp = p.timestamp;
  if (f & AMQP_BASIC_TYPE_FLAG) m.Type = Str(p.type);
  if (f & AMQP_BASIC_USER_ID_FLAG) m.UserId = Str(p.user_id);
  if (f & AMQP_BASIC_APP_ID_FLAG) m.AppId = Str(p.app_id);
}

// The same fields are tested by HasProperties in the batched publish path, which declines messages
// that have any set. A property added here needs adding there too, or that path would send the
// message without it.
amqp_basic_properties_t EncodeProperties(const Publishing& m, EncodedTable& headers) {
  amqp_basic_properties_t p{};
  // Flags a string property only when it is non-empty, so an empty one is left out of the message
  // rather than sent as an empty string.
  auto set = [&p](const std::string& s, amqp_bytes_t& field, amqp_flags_t flag) {
    if (s.empty()) return;
    field = Bytes(s);
    p._flags |= flag;
  };
  // The message's Headers decide whether the flag is set, but the entries come from `headers`, so
  // both must describe the same table.
  if (!m.Headers.empty()) {
    p.headers = headers.Get();
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  set(m.ContentType, p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  set(m.ContentEncoding, p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  if (m.DeliveryMode != 0) {
    p.delivery_mode = m.DeliveryMode;
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
  }
  // Zero doubles as unset for the numeric properties: a Priority of 0 is omitted, while 5 is
  // stored and flagged.
  if (m.Priority != 0) {
    p.priority = m.Priority;
    p._flags |= AMQP_BASIC_PRIORITY_FLAG;
  }
  set(m.CorrelationId, p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  set(m.ReplyTo, p.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  set(m.Expiration, p.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  set(m.MessageId, p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  if (m.Timestamp != 0) {
    p.timestamp = m.Timestamp;
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  }
  set(m.Type, p.type, AMQP_BASIC_TYPE_FLAG);
  set(m.UserId, p.user_id, AMQP_BASIC_USER_ID_FLAG);
  set(m.AppId, p.app_id, AMQP_BASIC_APP_ID_FLAG);
  return p;
}

}  // namespace tools::rabbitmq::amqp
