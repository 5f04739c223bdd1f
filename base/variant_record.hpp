#pragma once

// The accessors of a record that is exactly one of several kinds, held in a
// public `std::variant` member named `value`:
//
//   struct Effect : VariantRecord<Effect> {
//     struct Started { ... };
//     struct Closed { ... };
//     std::variant<Started, Closed> value;
//   };
//   if (const auto* c = effect.get_if<Effect::Closed>()) ...
//
// and `Overloaded`, a visitor made of one lambda a kind:
//
//   std::visit(Overloaded{[](const Effect::Started&) {...}, [](const Effect::Closed&) {...}},
//              effect.value);

#include <variant>

namespace tlw {

template <class Self>
class VariantRecord {
 public:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Self&>(*this).value);
  }

  // Lets the record's own defaulted comparison compare just its value.
  friend bool operator==(const VariantRecord&, const VariantRecord&) = default;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tlw
