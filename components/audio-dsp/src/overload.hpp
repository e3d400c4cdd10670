#pragma once
// Visitor built from lambdas, for the error variants' texts.
namespace bv::audio_dsp {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace bv::audio_dsp
