#pragma once
// Binding rules of request records. A record that is filled from path
// parameters or validated declares its fields once:
//
//   struct ArchiveIDUri {
//     std::string ArchiveID;
//     static constexpr auto kBindings = std::make_tuple(
//         Bind("id", "id", "required,gt=0", &ArchiveIDUri::ArchiveID));
//   };
//
// name: the field's name in error paths; uri: the path parameter that fills it
// (empty: none); rules: comma-separated validation rules ("required", "gt=N",
// "username-custom", "password-custom"). A member that is itself such a record is
// bound and validated field by field under its own name. Records without
// kBindings are not validated.

#include <string_view>
#include <tuple>

namespace internal::rest_service {

template <class C, class M>
struct Binding {
  std::string_view name;
  std::string_view uri;
  std::string_view rules;
  M C::*member;
};

template <class C, class M>
constexpr Binding<C, M> Bind(std::string_view name, std::string_view uri, std::string_view rules, M C::*member) {
  return {name, uri, rules, member};
}

template <class T>
concept HasBindings = requires { T::kBindings; };

}  // namespace internal::rest_service
