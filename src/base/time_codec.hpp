// RFC 3339 date-times as a field of a JSON record: read with any offset, written in UTC.
#pragma once

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace qh {

struct DateTimeCodec {
    std::expected<UtcDateTime, std::string> read(const json::Value& v) const {
        if (v.type != json::Value::Type::String) return std::unexpected(json::invalid_type(v, "an RFC 3339 date-time"));
        return parse_rfc3339(v.text);
    }
    nlohmann::ordered_json write(const UtcDateTime& t) const { return format_rfc3339(t); }
};

}  // namespace qh
