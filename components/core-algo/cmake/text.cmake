# The text foundation: Unicode properties, case mapping and normalisation on
# ICU; the regular-expression service on PCRE2 (8-bit code units, UTF + UCP).
# Included from the core-algo CMakeLists.txt, so plain list(APPEND) reaches it.
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BV_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
list(APPEND BV_CORE_ALGO_DEPS ICU::uc PkgConfig::BV_PCRE2)
