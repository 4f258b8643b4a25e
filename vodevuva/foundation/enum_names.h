#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// The one mapping between an enumeration and its wire text. An enumeration takes part by
// specialising EnumNames with a table of every value and its text:
//
//   template <> struct EnumNames<Color> {
//     static constexpr std::array<std::pair<Color, std::string_view>, 2> table{{
//         {Color::RED, "RED"}, {Color::BLUE, "BLUE"}}};
//   };
//
// Texts are produced and parsed only where JSON is written and read.
template <typename E>
struct EnumNames;

// The value's text; empty for a value outside the table.
template <typename E>
constexpr std::string_view enumName(E value) {
  for (const auto& [v, name] : EnumNames<E>::table)
    if (v == value) return name;
  return {};
}

// The value whose text is exactly `text`, if any.
template <typename E>
constexpr std::optional<E> enumFromName(std::string_view text) {
  for (const auto& [v, name] : EnumNames<E>::table)
    if (name == text) return v;
  return std::nullopt;
}

// The value whose text equals `text` with ASCII letters compared in either case, if any.
template <typename E>
constexpr std::optional<E> enumFromNameIgnoringCase(std::string_view text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [v, name] : EnumNames<E>::table) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(name[i]) == lower(text[i]);
    if (same) return v;
  }
  return std::nullopt;
}

// The value whose text is `text`, or `fallback` for anything else.
template <typename E>
constexpr E enumFromName(std::string_view text, E fallback) {
  return enumFromName<E>(text).value_or(fallback);
}

template <typename E>
std::string enumText(E value) {
  return std::string(enumName(value));
}

}  // namespace qm
