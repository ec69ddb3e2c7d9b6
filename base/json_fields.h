#pragma once
// JSON of plain structs, each field named once: MURMEL_JSON_FIELDS(j, obj, a_field, b_field)
// sets j["aField"] and j["bField"] from obj's members, in the order listed (the order an
// ordered_json keeps). A to_json writes the fields that need their own rule (a renamed
// key, a time as text, a value only some states carry) by hand between such lists.
//
// A field's value: an empty std::optional is null, a set one is its value; a struct with
// its own to_json (a free function found beside it, or a member) is written through it,
// and so is each element of a vector of such structs; anything else is written as the
// JSON library writes it.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::json_fields {

// "created_at" becomes "createdAt": each underscore is dropped and the letter after it
// upper-cased.
inline std::string camel_key(std::string_view member) {
  std::string key;
  key.reserve(member.size());
  bool upper_next = false;
  for (const char c : member) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    key += upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper_next = false;
  }
  return key;
}

template <class J, class T>
J value(const T& v);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasFreeToJson = std::is_class_v<T> && requires(const T& v) {
  to_json(v);
};
template <class T>
concept HasMemberToJson = requires(const T& v) {
  v.to_json();
};
template <class T>
concept VectorOfStructsWithJson =
    is_vector<T>::value && (HasFreeToJson<typename T::value_type> || HasMemberToJson<typename T::value_type>);
}  // namespace detail

template <class J, class T>
J value(const T& v) {
  static_assert(!std::is_pointer_v<T>, "a pointer member has no JSON rule here: write it by hand");
  if constexpr (detail::is_optional<T>::value) {
    return v ? value<J>(*v) : J(nullptr);
  } else if constexpr (detail::HasMemberToJson<T>) {
    return J(v.to_json());
  } else if constexpr (detail::HasFreeToJson<T>) {
    return J(to_json(v));
  } else if constexpr (detail::VectorOfStructsWithJson<T>) {
    J out = J::array();
    for (const auto& e : v) out.push_back(value<J>(e));
    return out;
  } else {
    return J(v);
  }
}

}  // namespace base::json_fields

// One call per listed member; the machinery below walks the list without a fixed limit
// on its length (each round of expansion takes one member).
#define MURMEL_JSON_PARENS ()
#define MURMEL_JSON_EXPAND(...) MURMEL_JSON_EXPAND4(MURMEL_JSON_EXPAND4(MURMEL_JSON_EXPAND4(__VA_ARGS__)))
#define MURMEL_JSON_EXPAND4(...) MURMEL_JSON_EXPAND3(MURMEL_JSON_EXPAND3(MURMEL_JSON_EXPAND3(__VA_ARGS__)))
#define MURMEL_JSON_EXPAND3(...) MURMEL_JSON_EXPAND2(MURMEL_JSON_EXPAND2(MURMEL_JSON_EXPAND2(__VA_ARGS__)))
#define MURMEL_JSON_EXPAND2(...) MURMEL_JSON_EXPAND1(MURMEL_JSON_EXPAND1(MURMEL_JSON_EXPAND1(__VA_ARGS__)))
#define MURMEL_JSON_EXPAND1(...) __VA_ARGS__
#define MURMEL_JSON_EACH(key_of, j, obj, member, ...)                                              \
  j[key_of(#member)] = ::base::json_fields::value<std::remove_cvref_t<decltype(j)>>((obj).member); \
  __VA_OPT__(MURMEL_JSON_EACH_AGAIN MURMEL_JSON_PARENS(key_of, j, obj, __VA_ARGS__))
#define MURMEL_JSON_EACH_AGAIN() MURMEL_JSON_EACH

// Keys in camelCase, as the pages read them.
#define MURMEL_JSON_FIELDS(j, obj, ...) \
  MURMEL_JSON_EXPAND(MURMEL_JSON_EACH(::base::json_fields::camel_key, j, obj, __VA_ARGS__))
// Keys as the members are named, for files and logs that keep snake_case.
#define MURMEL_JSON_FIELDS_AS_NAMED(j, obj, ...) MURMEL_JSON_EXPAND(MURMEL_JSON_EACH(std::string, j, obj, __VA_ARGS__))
