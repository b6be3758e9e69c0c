// fmt's compiled part, built once for the fuzz build instead of in every object that uses fmt
// (the packaged libfmt is built against libstdc++; the fuzz build uses libc++). The templates
// below are the ones format.h declares but does not define; the build links every target.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
}  // namespace detail
FMT_END_NAMESPACE
