#pragma once
// Writing a record's members into an object that someone else opened: for
// formats that flatten a record beside other keys (a tagged frame writes its
// tag first, then the payload's members in the same object).

#include <type_traits>

#include "json/record.hpp"

namespace zembric::json {

// The members of `value` in declaration order, by the record's omission rules,
// as key/value pairs of the object the writer is in.
template <DescribedRecord T>
void write_record_members(Writer& writer, const T& value) {
  detail::for_each_field(Codec<T>::description, [&](auto, const auto& f) {
    if (f.omitted(value)) return;
    writer.key(f.key);
    Codec<typename std::decay_t<decltype(f)>::member_type>::write(writer, value.*(f.member));
  });
}

}  // namespace zembric::json
